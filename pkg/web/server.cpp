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
using Clock = std::chrono::steady_clock;

struct Server::Impl {
  Impl(Engine& e, ServerOptions o)
      : engine(e), opts(std::move(o)), acceptor(asio::make_strand(ioc)) {}

  Engine& engine;
  ServerOptions opts;
  std::shared_ptr<WorkerPool> pool;

  std::mutex mu;
  std::condition_variable cv;  // in-flight drops, sessions end, serving ends
  std::map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  size_t inflight = 0;                                  // guarded by mu
  size_t cut = 0;        // guarded by mu: requests begun and dropped at the stop deadline
  bool closing = false;  // guarded by mu
  Clock::time_point stop_deadline;  // guarded by mu; set with closing
  bool accept_stopped = false;      // guarded by mu: StopAccepting ran
  bool listening = false;           // guarded by mu
  bool serving = false;             // guarded by mu
  bool served = false;              // guarded by mu: Serve's threads ended
  std::atomic<size_t> connections{0};
  int port = 0;
  std::weak_ptr<Impl> shared_self;
  // Last, so they go first: sessions still queued in the loop reach back
  // into the members above when they are destroyed.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<asio::steady_timer> accept_pause;

  void Accept();
  // On the acceptor's strand, at the stop: the connections the kernel has
  // already completed may carry requests, so they are taken in (each stops
  // at once: answered when its request has begun to arrive, else closed);
  // the listen backlog bounds them. Then the listener closes.
  void StopAccepting();
  void Done() {
    std::lock_guard lock(mu);
    --inflight;
    cv.notify_all();
  }
};

// One connection. All members are touched on the connection's strand only
// (ForceClose aside, which runs once no loop thread is left).
//
// A connection is idle only while it waits for the first byte of a
// request. At the stop an idle connection is closed at once; one whose
// request has begun to arrive reads it to the end, within both its read
// bound and the stop deadline, is answered and then closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* impl, tcp::socket sock)
      : impl_(impl),
        stream_(std::move(sock)),
        idle_(stream_.get_executor()),
        stop_timer_(stream_.get_executor()),
        accepted_(Clock::now()) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    ++impl_->connections;
  }
  ~Session() {
    --impl_->connections;
    std::lock_guard lock(impl_->mu);
    impl_->sessions.erase(this);
    impl_->cv.notify_all();
  }

  void Start() {
    std::optional<Clock::time_point> stop;
    {
      std::lock_guard lock(impl_->mu);
      impl_->sessions[this] = weak_from_this();
      if (impl_->closing) stop = impl_->stop_deadline;  // accepted just before the stop
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), stop] {
      if (stop) self->Stop(*stop);
      if (self->phase_ == Phase::kWaiting) self->WaitRequest(self->accepted_ + self->ReadTimeout());
    });
  }

  auto Executor() { return stream_.get_executor(); }

  // Only once no loop thread runs any more.
  void ForceClose() { Drop(); }

  // On the strand, when the server stops: an idle connection closes now;
  // everything else ends by `deadline` at the latest.
  void Stop(Clock::time_point deadline) {
    if (stop_) return;
    stop_ = deadline;
    if (phase_ == Phase::kClosed) return;
    if (waiting_ && !InputPending()) return Close();
    // A pending read keeps the bound it started with, so the deadline
    // needs its own timer.
    stop_timer_.expires_at(deadline);
    stop_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Drop();
    });
  }

 private:
  enum class Phase {
    kWaiting,    // for a request's first byte
    kReading,    // a request has begun to arrive
    kAnswering,  // with a worker, or its reply being written
    kLingering,  // answered, draining before the close
    kClosed,
  };

  std::chrono::milliseconds ReadTimeout() const { return impl_->opts.read_timeout; }

  // What remains of the request's read bound, cut to the stop deadline.
  Clock::time_point ReadBound() const {
    return stop_ ? std::min(read_deadline_, *stop_) : read_deadline_;
  }

  bool InputPending() {
    if (buf_.size() > 0) return true;
    beast::error_code ec;
    size_t n = stream_.socket().available(ec);
    return !ec && n > 0;
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    waiting_ = false;
    idle_.cancel();
    stop_timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Closes at the stop deadline; a request that had begun counts as cut.
  void Drop() {
    if (phase_ == Phase::kReading || phase_ == Phase::kAnswering) {
      std::lock_guard lock(impl_->mu);
      ++impl_->cut;
    }
    Close();
  }

  // Waits for the next request's first byte until `idle_until`; a request
  // whose bytes are already here starts at once.
  void WaitRequest(Clock::time_point idle_until) {
    phase_ = Phase::kWaiting;
    if (buf_.size() > 0) return BeginRequest();
    if (stop_) return InputPending() ? BeginRequest() : Close();
    waiting_ = true;
    idle_.expires_at(idle_until);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancel cannot recall an expiry already queued: check it is ours.
      if (!ec && self->waiting_ && self->idle_.expiry() <= Clock::now()) self->Close();
    });
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->waiting_ = false;
                                  self->idle_.cancel();
                                  if (ec || self->phase_ != Phase::kWaiting) return self->Close();
                                  self->BeginRequest();
                                });
  }

  void BeginRequest() {
    phase_ = Phase::kReading;
    // The first request's bound counts from the accept, later ones' from
    // their first byte.
    read_deadline_ = first_ ? accepted_ + ReadTimeout() : Clock::now() + ReadTimeout();
    first_ = false;
    parser_.emplace();
    parser_->body_limit(impl_->opts.body_limit);
    stream_.expires_at(ReadBound());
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
      // The interim answer is part of reading the request: same bound.
      stream_.expires_at(ReadBound());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                          if (ec) return self->Fail(ec);
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_at(ReadBound());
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
    phase_ = Phase::kAnswering;
    // The job keeps the session and the server state alive, even when a
    // handler still runs after the shutdown bound and the server is gone.
    auto job = [impl = impl_->shared_self.lock(), self = shared_from_this(), req = std::move(req),
                peer = peer_, queued = Clock::now()]() mutable {
      waits::Add(waits::Kind::kQueue, Clock::now() - queued);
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
    bool keep = keep_alive_ && !stop_;
    res.keep_alive(keep);
    res.prepare_payload();
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(impl_->opts.write_timeout);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg, keep](beast::error_code ec, size_t) {
                        self->impl_->Done();
                        if (ec || self->phase_ != Phase::kAnswering) return self->Close();
                        if (!keep) return self->LingerClose();
                        // Kept alive, also when the stop came meanwhile: a
                        // next request already here is still answered.
                        self->stream_.expires_never();
                        self->WaitRequest(Clock::now() + self->impl_->opts.idle_timeout);
                      });
  }

  // An answer without running any handler, then the connection closes.
  void Refuse(http::status st) {
    phase_ = Phase::kAnswering;
    auto res = std::make_shared<http::response<http::string_body>>(st, 11);
    res->set(http::field::content_type, kContentTypeText);
    res->set(http::field::connection, "close");
    res->body() =
        std::to_string(static_cast<int>(st)) + " " + std::string(http::obsolete_reason(st));
    res->prepare_payload();
    stream_.expires_after(impl_->opts.write_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || self->phase_ != Phase::kAnswering) return self->Close();
                        self->LingerClose();
                      });
  }

  // Closing with unread input makes the kernel reset the connection, and
  // the client may lose the answer just sent. So: stop sending, read and
  // drop what still comes for a short while (bounded in bytes and time),
  // then close.
  void LingerClose() {
    phase_ = Phase::kLingering;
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
    if (phase_ == Phase::kClosed) return;
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    if (ec == http::error::header_limit)
      return Refuse(http::status::request_header_fields_too_large);
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(http::status::bad_request);
    }
    // Its read bound was the stop deadline: cut by the stop.
    if (ec == beast::error::timeout && ReadBound() < read_deadline_) return Drop();
    Close();  // time-out, end of stream, reset
  }

  Server::Impl* impl_;  // outlives every session (see Impl)
  beast::tcp_stream stream_;
  asio::steady_timer idle_;
  asio::steady_timer stop_timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Peer peer_;
  Phase phase_ = Phase::kWaiting;
  bool waiting_ = false;  // a wait for the first byte is pending
  bool first_ = true;     // no request begun yet
  bool keep_alive_ = false;
  Clock::time_point accepted_;
  Clock::time_point read_deadline_;        // of the request being read
  std::optional<Clock::time_point> stop_;  // the stop deadline, once stopping
  static constexpr size_t kDrainChunk = 16 << 10;
  std::unique_ptr<char[]> drain_buf_;
  size_t linger_budget_ = 0;
};

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!acceptor.is_open()) return;
      // Out of descriptors and the like: pause instead of spinning.
      log::Warnw("http accept failed", "err", ec.message());
      accept_pause.emplace(acceptor.get_executor(), std::chrono::milliseconds(50));
      accept_pause->async_wait([this](beast::error_code ec) {
        if (!ec && acceptor.is_open()) Accept();
      });
      return;
    }
    // Also when the stop came meanwhile: the session then stops at once.
    std::make_shared<Session>(this, std::move(sock))->Start();
    {
      std::lock_guard lock(mu);
      if (closing) return;
    }
    Accept();
  });
}

void Server::Impl::StopAccepting() {
  beast::error_code ec;
  acceptor.cancel(ec);
  if (!ec) acceptor.non_blocking(true, ec);
  while (!ec) {
    tcp::socket sock(asio::make_strand(ioc));
    acceptor.accept(sock, ec);
    if (!ec) std::make_shared<Session>(this, std::move(sock))->Start();
  }
  acceptor.close(ec);
  if (accept_pause) accept_pause->cancel();
  std::lock_guard lock(mu);
  accept_stopped = true;
  cv.notify_all();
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
  const auto deadline = Clock::now() + bound;
  std::vector<std::shared_ptr<Session>> live;
  bool serving;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return {};
    impl_->closing = true;
    impl_->stop_deadline = deadline;
    serving = impl_->serving;
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  asio::post(impl_->acceptor.get_executor(),
             [impl = impl_.get()] { impl->StopAccepting(); });  // raw: the loop lives inside *impl
  for (auto& s : live) asio::post(s->Executor(), [s, deadline] { s->Stop(deadline); });
  live.clear();
  if (!serving) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    return {};
  }
  {
    // The connections already in the listen backlog are taken in; idle
    // connections close at once, the others once answered, or at the
    // deadline.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, deadline,
                         [&] { return impl_->accept_stopped && impl_->sessions.empty(); });
  }
  impl_->ioc.stop();
  bool served;
  {
    // Event-loop handlers never block, so the loop threads end promptly.
    std::unique_lock lock(impl_->mu);
    served = impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->served; });
  }
  if (served) {
    // A loop that had not yet run when it was stopped never closed the
    // listener.
    beast::error_code ec;
    impl_->acceptor.close(ec);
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
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (impl_->pool) impl_->pool->Stop(std::max(left, std::chrono::milliseconds(10)));
  size_t cut;
  {
    std::lock_guard lock(impl_->mu);
    cut = impl_->cut;
  }
  if (cut > 0)
    return errors::Errorf("http: shutdown bound passed with {} requests unanswered", cut);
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
