/*
 * Runs one connection attempt as a chain of handlers: resolve, connect, set the socket options,
 * report. The handlers share one DialState, and each way out goes through its Finish. A timer runs
 * beside the chain and breaks off the step that is pending. Dial puts a waiting call on top of the
 * same chain.
 */
#include "plinto/prop/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "pkg/task/completion.h"

namespace plinto::prop {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

errors::Error FromCode(const error_code& ec) {
  return errors::New(ec.message());
}

// Each handler holds a shared_ptr to this state, which keeps the resolver, socket and timer alive
// until the last handler has run.
struct DialState {
  explicit DialState(asio::io_context& io) : resolver(io), socket(io), timer(io) {}
  Tcp::resolver resolver;
  Tcp::socket socket;
  asio::steady_timer timer;
  bool finished = false;
  bool timed_out = false;
  std::function<void(errors::Error, Tcp::socket)> done;

  // Reports the outcome once; later calls return at the flag. `done` is moved to a local first, so
  // that what it captured is released after the call instead of staying with the state until the
  // last handler is gone. On an error the callback gets a closed socket.
  void Finish(errors::Error err) {
    if (finished) return;
    finished = true;
    timer.cancel();
    if (err) {
      error_code ignored;
      socket.close(ignored);
    }
    auto cb = std::move(done);
    cb(err, std::move(socket));
  }
};

}  // namespace

errors::Error SetConn(Tcp::socket& conn, const Config& config) {
  error_code ec;
  int rd = config.TcpReadBufSize != 0 ? config.TcpReadBufSize : DefaultTcpBufSize;
  int wr = config.TcpWriteBufSize != 0 ? config.TcpWriteBufSize : DefaultTcpBufSize;
  conn.set_option(asio::socket_base::receive_buffer_size(rd), ec);
  if (ec) return FromCode(ec);
  conn.set_option(asio::socket_base::send_buffer_size(wr), ec);
  if (ec) return FromCode(ec);
  conn.set_option(Tcp::no_delay(true), ec);
  conn.set_option(asio::socket_base::keep_alive(true), ec);
  return {};
}

void AsyncDial(asio::io_context& io, const Config& config,
               std::function<void(errors::Error, Tcp::socket)> done) {
  auto st = std::make_shared<DialState>(io);
  st->done = std::move(done);
  std::string host = config.Addr;
  std::string port;
  // The last colon is taken because an IPv6 address contains colons itself. Its brackets are
  // removed below, as the resolver expects the bare address.
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The handlers run after AsyncDial has returned, when the caller's config may be gone, so they
  // work on a copy.
  Config cfg = config;
  st->timer.expires_after(std::chrono::seconds(DialTimeoutSeconds));
  // Does not report anything itself. Cancelling and closing make the pending step fail, and its
  // handler sees `timed_out` and reports "i/o timeout" in place of the abort. A set `ec` means
  // that Finish cancelled the timer.
  st->timer.async_wait([st](const error_code& ec) {
    if (ec || st->finished) return;
    st->timed_out = true;
    st->resolver.cancel();
    error_code ignored;
    st->socket.close(ignored);
  });
  if (port.empty()) {
    // Posted rather than called directly, so `done` does not run inside AsyncDial, before the
    // caller has control back.
    asio::post(io, [st, addr = config.Addr] {
      st->Finish(errors::Wrap(errors::Errorf("address {}: missing port", addr),
                              "failed to resolve center address"));
    });
    return;
  }
  st->resolver.async_resolve(
      host, port, [st, cfg](const error_code& ec, Tcp::resolver::results_type results) {
        if (st->finished) return;
        if (ec) {
          auto cause = st->timed_out ? errors::New("i/o timeout") : FromCode(ec);
          st->Finish(errors::Wrap(cause, "failed to resolve center address"));
          return;
        }
        // A successful resolve has at least one result. The first one alone is tried; if it fails,
        // the attempt fails.
        Tcp::endpoint ep = results.begin()->endpoint();
        st->socket.async_connect(ep, [st, ep, cfg](const error_code& ec) {
          if (st->finished) return;
          std::string where = ep.address().to_string() + ":" + std::to_string(ep.port());
          if (ec) {
            auto cause = st->timed_out ? errors::New("i/o timeout") : FromCode(ec);
            st->Finish(errors::Wrap(cause, "failed to dial addr: " + where));
            return;
          }
          if (auto err = SetConn(st->socket, cfg)) {
            st->Finish(errors::Wrap(err, "failed to set conn params"));
            return;
          }
          st->Finish({});
        });
      });
}

errors::Result<Tcp::socket> Dial(asio::io_context& io, const Config& config) {
  sharesrv::task::Completion<errors::Error, Tcp::socket> dialed;
  AsyncDial(io, config, dialed.Handler());
  // The dial's own timer ends it; the extra second covers a loop that is
  // shutting down.
  auto r =
      dialed.WaitUntil(sharesrv::task::Clock::now() + std::chrono::seconds(DialTimeoutSeconds + 1));
  if (!r) {
    // The result needs a socket even on failure, so an unopened one is returned with the error.
    return {Tcp::socket(io), errors::New("failed to dial addr: " + config.Addr + ": i/o timeout")};
  }
  auto& [err, s] = *r;
  return {std::move(s), err};
}

}  // namespace plinto::prop
