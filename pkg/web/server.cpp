#include "pkg/web/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/waits/waits.h"
#include "pkg/web/worker_pool.h"

namespace sharesrv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr errors::Node kServerClosed{"http: Server closed"};
}  // namespace
const errors::Error ErrServerClosed{&kServerClosed};

class Session;

struct Server::Impl {
  Impl(Engine& e, ServerOptions o)
      : engine(e), opts(std::move(o)), acceptor(asio::make_strand(ioc)) {}

  Engine& engine;
  ServerOptions opts;
  std::shared_ptr<WorkerPool> pool;

  std::mutex mu;
  std::condition_variable cv;                           // in-flight drops, serving ends
  std::map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  size_t inflight = 0;                                  // guarded by mu
  bool closing = false;                                 // guarded by mu
  bool listening = false;                               // guarded by mu
  bool serving = false;                                 // guarded by mu
  bool served = false;                                  // guarded by mu: Serve's threads ended
  std::atomic<size_t> connections{0};
  int port = 0;
  std::weak_ptr<Impl> shared_self;
  // Last, so they go first: sessions still queued in the loop reach back
  // into the members above when they are destroyed.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<asio::steady_timer> accept_pause;

  void Accept();
  void Done() {
    std::lock_guard lock(mu);
    --inflight;
    cv.notify_all();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* impl, tcp::socket sock)
      : impl_(impl), stream_(std::move(sock)), idle_(stream_.get_executor()) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    ++impl_->connections;
  }
  ~Session() {
    --impl_->connections;
    std::lock_guard lock(impl_->mu);
    impl_->sessions.erase(this);
  }

  void Start() {
    {
      std::lock_guard lock(impl_->mu);
      impl_->sessions[this] = weak_from_this();
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  auto Executor() { return stream_.get_executor(); }

  // Only once no loop thread runs any more.
  void ForceClose() { Close(); }

  // On the strand: close now when no request is being handled, else after
  // its reply.
  void CloseIfIdle() {
    close_after_ = true;
    if (!busy_) Close();
  }

 private:
  void Close() {
    idle_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Between requests: wait for the next one's first byte, at most the idle
  // time-out, before the read time-out starts.
  void WaitNext() {
    if (buf_.size() > 0) return ReadHeader();
    idle_.expires_after(impl_->opts.idle_timeout);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Close();
    });
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->idle_.cancel();
                                  if (ec || self->close_after_) return self->Close();
                                  self->ReadHeader();
                                });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(impl_->opts.body_limit);
    stream_.expires_after(impl_->opts.read_timeout);
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    auto& req = parser_->get();
    if (auto len = parser_->content_length(); len && *len > impl_->opts.body_limit) {
      return Refuse(http::status::payload_too_large);
    }
    auto expect = req[http::field::expect];
    if (beast::iequals(expect, "100-continue") && !parser_->is_done()) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     req.version());
      stream_.expires_after(impl_->opts.write_timeout);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return Fail(ec);
    stream_.expires_never();
    Request req = parser_->release();
    parser_.reset();
    keep_alive_ = req.keep_alive();
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->inflight;
    }
    busy_ = true;
    // The job keeps the session and the server state alive, even when a
    // handler still runs after the shutdown bound and the server is gone.
    auto job = [impl = impl_->shared_self.lock(), self = shared_from_this(), req = std::move(req),
                peer = peer_, queued = std::chrono::steady_clock::now()]() mutable {
      waits::Add(waits::Kind::kQueue, std::chrono::steady_clock::now() - queued);
      Response res = impl->engine.Handle(std::move(req), peer);
      auto s = std::move(self);
      auto ex = s->stream_.get_executor();
      asio::post(ex,
                 [s = std::move(s), res = std::move(res)]() mutable { s->Write(std::move(res)); });
    };
    if (!impl_->pool->TryPost(std::move(job))) {
      Response res{http::status::service_unavailable, 11};
      res.set(http::field::content_type, kContentTypeText);
      res.body() = "503 service unavailable";
      keep_alive_ = false;
      Write(std::move(res));
    }
  }

  void Write(Response res) {
    bool keep = keep_alive_ && !close_after_;
    res.keep_alive(keep);
    res.prepare_payload();
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(impl_->opts.write_timeout);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg, keep](beast::error_code ec, size_t) {
                        self->busy_ = false;
                        self->impl_->Done();
                        if (ec || !keep || self->close_after_) return self->Close();
                        self->stream_.expires_never();
                        self->WaitNext();
                      });
  }

  // An answer without running any handler, then the connection closes.
  void Refuse(http::status st) {
    auto res = std::make_shared<http::response<http::string_body>>(st, 11);
    res->set(http::field::content_type, kContentTypeText);
    res->set(http::field::connection, "close");
    res->body() =
        std::to_string(static_cast<int>(st)) + " " + std::string(http::obsolete_reason(st));
    res->prepare_payload();
    stream_.expires_after(impl_->opts.write_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->LingerClose();
                      });
  }

  // Closing with unread input makes the kernel reset the connection, and
  // the client may lose the answer just sent. So: stop sending, read and
  // drop what still comes for a short while (bounded in bytes and time),
  // then close.
  void LingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(1));
    linger_budget_ = 4 << 20;
    Drain();
  }

  void Drain() {
    if (!drain_buf_) drain_buf_ = std::make_unique<char[]>(kDrainChunk);
    stream_.async_read_some(asio::buffer(drain_buf_.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || n >= self->linger_budget_) return self->Close();
                              self->linger_budget_ -= n;
                              self->Drain();
                            });
  }

  void Fail(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    if (ec == http::error::header_limit)
      return Refuse(http::status::request_header_fields_too_large);
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(http::status::bad_request);
    }
    Close();  // time-out, end of stream, reset
  }

  Server::Impl* impl_;  // outlives every session (see Impl)
  beast::tcp_stream stream_;
  asio::steady_timer idle_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Peer peer_;
  bool busy_ = false;  // a request is with a worker or being answered
  bool close_after_ = false;
  bool keep_alive_ = false;
  static constexpr size_t kDrainChunk = 16 << 10;
  std::unique_ptr<char[]> drain_buf_;
  size_t linger_budget_ = 0;
};

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      log::Warnw("http accept failed", "err", ec.message());
      accept_pause.emplace(acceptor.get_executor(), std::chrono::milliseconds(50));
      accept_pause->async_wait([this](beast::error_code ec) {
        if (!ec && acceptor.is_open()) Accept();
      });
      return;
    }
    {
      std::lock_guard lock(mu);
      if (closing) return;
    }
    std::make_shared<Session>(this, std::move(sock))->Start();
    Accept();
  });
}

}  // namespace sharesrv::web

namespace sharesrv::web {

Server::Server(Engine& engine, ServerOptions opts)
    : impl_(std::make_shared<Impl>(engine, std::move(opts))) {
  impl_->shared_self = impl_;
  if (impl_->opts.listen_addr.empty()) {
    if (const char* env = std::getenv(kListenAddrEnv); env != nullptr)
      impl_->opts.listen_addr = env;
  }
  if (impl_->opts.io_threads == 0) impl_->opts.io_threads = 1;
  if (impl_->opts.workers == 0) impl_->opts.workers = 1;
}

Server::~Server() {
  bool serving;
  {
    std::lock_guard lock(impl_->mu);
    serving = impl_->serving || impl_->listening;
  }
  if (serving) (void)Shutdown(std::chrono::seconds(5));
  if (impl_->pool) impl_->pool->Stop(std::chrono::seconds(1));
}

errors::Error Server::Listen() {
  auto& a = impl_->acceptor;
  beast::error_code ec;
  std::vector<tcp::endpoint> eps;
  if (!impl_->opts.listen_addr.empty()) {
    auto addr = asio::ip::make_address(impl_->opts.listen_addr, ec);
    if (ec)
      return errors::Errorf("listen tcp: bad address {}: {}", impl_->opts.listen_addr,
                            ec.message());
    eps.emplace_back(addr, impl_->opts.port);
  } else {
    // Both families on one socket where the host has IPv6, else IPv4.
    eps.emplace_back(tcp::v6(), impl_->opts.port);
    eps.emplace_back(tcp::v4(), impl_->opts.port);
  }
  std::string last;
  for (const auto& ep : eps) {
    a.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      impl_->port = a.local_endpoint().port();
      std::lock_guard lock(impl_->mu);
      impl_->listening = true;
      return {};
    }
    last = ec.message();
    beast::error_code ignore;
    a.close(ignore);
  }
  return errors::Errorf("listen tcp :{}: {}", impl_->opts.port, last);
}

int Server::Port() const {
  return impl_->port;
}

errors::Error Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return ErrServerClosed;
    if (!impl_->listening) return errors::New("http: server not listening");
    impl_->serving = true;
  }
  impl_->pool = std::make_shared<WorkerPool>(impl_->opts.workers, impl_->opts.max_queued);
  auto guard = asio::make_work_guard(impl_->ioc);
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->Accept(); });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->opts.io_threads; ++i)
    threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->served = true;
    impl_->cv.notify_all();
  }
  return ErrServerClosed;
}

errors::Error Server::ListenAndServe() {
  if (auto err = Listen()) return err;
  return Serve();
}

errors::Error Server::Shutdown(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::shared_ptr<Session>> live;
  bool serving;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return {};
    impl_->closing = true;
    serving = impl_->serving;
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  asio::post(impl_->acceptor.get_executor(),
             [impl = impl_.get()] {  // raw: the loop lives inside *impl
               beast::error_code ec;
               impl->acceptor.close(ec);
               if (impl->accept_pause) impl->accept_pause->cancel();
             });
  for (auto& s : live) asio::post(s->Executor(), [s] { s->CloseIfIdle(); });
  live.clear();
  if (!serving) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    return {};
  }
  bool drained;
  {
    std::unique_lock lock(impl_->mu);
    drained = impl_->cv.wait_until(lock, deadline, [&] { return impl_->inflight == 0; });
  }
  impl_->ioc.stop();
  {
    // Event-loop handlers never block, so the loop threads end promptly.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->served; });
  }
  {
    // The loop threads are gone: close what is left (requests past the
    // bound) so that their clients are not left waiting.
    std::vector<std::shared_ptr<Session>> rest;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& [p, w] : impl_->sessions) {
        if (auto s = w.lock()) rest.push_back(std::move(s));
      }
    }
    for (auto& s : rest) s->ForceClose();
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (impl_->pool) impl_->pool->Stop(std::max(left, std::chrono::milliseconds(10)));
  if (!drained) return errors::New("http: shutdown bound passed with requests still running");
  return {};
}

size_t Server::Connections() const {
  return impl_->connections.load();
}

size_t Server::InFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inflight;
}

}  // namespace sharesrv::web
