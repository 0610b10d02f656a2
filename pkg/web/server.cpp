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
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/task/sync.h"
#include "pkg/waits/waits.h"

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
  Impl(Engine& e, ServerOptions o, task::Runtime* r)
      : engine(e), opts(std::move(o)), rt(r), acceptor(asio::make_strand(rt->Io())) {}

  Engine& engine;
  ServerOptions opts;
  task::Runtime* rt;  // outlives every session (see Server)

  std::mutex mu;     // short sections only, never across a wait
  task::CondVar cv;  // while closing: sessions end, accepting stops
  std::map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  size_t inflight = 0;                                  // guarded by mu
  size_t admitted = 0;  // guarded by mu: requests holding a slot, <= max_tasks
  // Connections whose next request waits for a slot, oldest first; at most
  // one entry per connection, and no request bytes (they stay in the
  // kernel). The entry keeps its session alive: nothing else is pending on
  // it. Emptied at the end of Shutdown. Guarded by mu.
  std::deque<std::shared_ptr<Session>> admit_queue;
  size_t cut = 0;        // guarded by mu: requests begun and dropped at the stop deadline
  bool closing = false;  // guarded by mu
  Clock::time_point stop_deadline;  // guarded by mu; set with closing
  bool accept_stopped = false;      // guarded by mu: StopAccepting ran
  bool listening = false;           // guarded by mu
  bool serving = false;             // guarded by mu
  task::Event finished;             // Shutdown has ended
  std::atomic<size_t> connections{0};
  int port = 0;
  std::weak_ptr<Impl> shared_self;
  tcp::acceptor acceptor;
  std::optional<asio::steady_timer> accept_pause;

  // A slot for `s`'s next request now (true), or a place in the admit
  // queue; the slot then comes through Session::OnAdmitted.
  bool TryAdmit(const std::shared_ptr<Session>& s);
  // Hands the slot to the oldest waiting connection, else frees it.
  void Release();

  void Accept();
  // On the acceptor's strand, at the stop: the connections the kernel has
  // already completed may carry requests, so they are taken in (each stops
  // at once: answered when its request has begun to arrive, else closed);
  // the listen backlog bounds them. Then the listener closes.
  void StopAccepting();
  void Done() {
    std::lock_guard lock(mu);
    --inflight;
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
  Session(std::shared_ptr<Server::Impl> impl, tcp::socket sock)
      : impl_(std::move(impl)),
        stream_(std::move(sock)),
        idle_(stream_.get_executor()),
        stop_timer_(stream_.get_executor()),
        accepted_(Clock::now()) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    ++impl_->connections;
  }
  ~Session() {
    // Every path out closes first, which gives the slot back; a session
    // dropped with its loop (queued handlers destroyed) has no one to hand
    // it to.
    if (admitted_ && !Loop().stopped()) impl_->Release();
    --impl_->connections;
    std::lock_guard lock(impl_->mu);
    impl_->sessions.erase(this);
    if (impl_->closing) impl_->cv.NotifyAll();  // Shutdown waits for the last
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

  // The runtime loop the connection lives on.
  asio::io_context& Loop() {
    return static_cast<asio::io_context&>(
        asio::query(stream_.get_executor(), asio::execution::context));
  }

  // On the strand, once the slot the admit queue handed over arrives.
  void OnAdmitted() {
    admitted_ = true;
    if (phase_ != Phase::kQueued) return Close();  // closed meanwhile: Close gives it back
    waited_ = true;
    queue_wait_ = Clock::now() - queued_at_;
    BeginRequest();
  }

  // On the strand, after the stop bound passed.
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
    kQueued,     // a request's first byte is here; waiting for a slot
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

  void GiveBackSlot() {
    if (!admitted_) return;
    admitted_ = false;
    impl_->Release();
  }

  void Close() {
    GiveBackSlot();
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
    if (phase_ == Phase::kQueued || phase_ == Phase::kReading || phase_ == Phase::kAnswering) {
      std::lock_guard lock(impl_->mu);
      ++impl_->cut;
    }
    Close();
  }

  // Waits for the next request's first byte until `idle_until`; a request
  // whose bytes are already here starts at once.
  void WaitRequest(Clock::time_point idle_until) {
    phase_ = Phase::kWaiting;
    if (buf_.size() > 0) return Admit();
    if (stop_) return InputPending() ? Admit() : Close();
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
                                  self->Admit();
                                });
  }

  // A request's first byte is here: it is read when a slot is free, else
  // the connection waits in the admit queue, unread.
  void Admit() {
    phase_ = Phase::kQueued;
    waited_ = false;
    queue_wait_ = {};
    queued_at_ = Clock::now();
    if (!impl_->TryAdmit(shared_from_this())) return;
    admitted_ = true;
    BeginRequest();
  }

  void BeginRequest() {
    phase_ = Phase::kReading;
    // The first request's bound counts from the accept, later ones' (and
    // one that waited for its slot) from when reading begins.
    read_deadline_ = first_ && !waited_ ? accepted_ + ReadTimeout() : Clock::now() + ReadTimeout();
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
    // The task keeps the session and the server state alive, even when a
    // handler still runs after the shutdown bound and the server is gone.
    impl_->rt->Spawn([self = shared_from_this(), req = std::move(req), peer = peer_,
                      waited = queue_wait_, spawned = Clock::now()]() mutable {
      waits::Add(waits::Kind::kQueue, waited + (Clock::now() - spawned));
      Response res = self->impl_->engine.Handle(std::move(req), peer);
      auto ex = self->stream_.get_executor();
      asio::post(
          ex, [s = std::move(self), res = std::move(res)]() mutable { s->Write(std::move(res)); });
    });
  }

  void Write(Response res) {
    if (phase_ != Phase::kAnswering) {  // dropped at the stop bound meanwhile
      impl_->Done();
      return Close();
    }
    bool keep = keep_alive_ && !stop_;
    res.keep_alive(keep);
    res.prepare_payload();
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(impl_->opts.write_timeout);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg, keep](beast::error_code ec, size_t) {
                        self->impl_->Done();
                        self->GiveBackSlot();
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
    GiveBackSlot();  // no handler runs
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

  std::shared_ptr<Server::Impl> impl_;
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
  bool admitted_ = false;  // holds one of the server's slots
  bool waited_ = false;    // the current request waited in the admit queue
  Clock::time_point queued_at_;
  Clock::duration queue_wait_{};
  Clock::time_point accepted_;
  Clock::time_point read_deadline_;        // of the request being read
  std::optional<Clock::time_point> stop_;  // the stop deadline, once stopping
  static constexpr size_t kDrainChunk = 16 << 10;
  std::unique_ptr<char[]> drain_buf_;
  size_t linger_budget_ = 0;
};

bool Server::Impl::TryAdmit(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  if (admitted < opts.max_tasks && admit_queue.empty()) {
    ++admitted;
    return true;
  }
  admit_queue.push_back(s);
  return false;
}

void Server::Impl::Release() {
  std::shared_ptr<Session> next;
  {
    std::lock_guard lock(mu);
    if (!admit_queue.empty()) {
      next = std::move(admit_queue.front());
      admit_queue.pop_front();
    } else {
      --admitted;
      return;
    }
  }
  // The slot passes over as it is: the count stays.
  asio::post(next->Executor(), [next] { next->OnAdmitted(); });
}

void Server::Impl::Accept() {
  // Connections go to the runtime's loops in turn; each request's task
  // then starts on its connection's loop and stays on that thread.
  auto conn = asio::make_strand(rt->NextIo());
  acceptor.async_accept(conn, [self = shared_self.lock()](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!self->acceptor.is_open()) return;
      // Out of descriptors and the like: pause instead of spinning.
      log::Warnw("http accept failed", "err", ec.message());
      self->accept_pause.emplace(self->acceptor.get_executor(), std::chrono::milliseconds(50));
      self->accept_pause->async_wait([self](beast::error_code ec) {
        if (!ec && self->acceptor.is_open()) self->Accept();
      });
      return;
    }
    // Also when the stop came meanwhile: the session then stops at once.
    std::make_shared<Session>(self, std::move(sock))->Start();
    {
      std::lock_guard lock(self->mu);
      if (self->closing) return;
    }
    self->Accept();
  });
}

void Server::Impl::StopAccepting() {
  beast::error_code ec;
  acceptor.cancel(ec);
  if (!ec) acceptor.non_blocking(true, ec);
  auto self = shared_self.lock();
  while (!ec) {
    tcp::socket sock(asio::make_strand(rt->NextIo()));
    acceptor.accept(sock, ec);
    if (!ec) std::make_shared<Session>(self, std::move(sock))->Start();
  }
  acceptor.close(ec);
  if (accept_pause) accept_pause->cancel();
  std::lock_guard lock(mu);
  accept_stopped = true;
  cv.NotifyAll();
}

}  // namespace sharesrv::web

namespace sharesrv::web {

Server::Server(Engine& engine, ServerOptions opts) {
  task::Runtime* rt = opts.runtime;
  if (rt == nullptr) {
    owned_rt_ = std::make_unique<task::Runtime>();
    rt = owned_rt_.get();
  }
  impl_ = std::make_shared<Impl>(engine, std::move(opts), rt);
  impl_->shared_self = impl_;
  if (impl_->opts.listen_addr.empty()) {
    if (const char* env = std::getenv(kListenAddrEnv); env != nullptr)
      impl_->opts.listen_addr = env;
  }
  if (impl_->opts.max_tasks == 0) impl_->opts.max_tasks = 1;
}

Server::~Server() {
  bool serving;
  {
    std::lock_guard lock(impl_->mu);
    serving = impl_->serving || impl_->listening;
  }
  if (serving) (void)Shutdown(std::chrono::seconds(5));
  // Handlers past the shutdown bound get a last second; a task still
  // running after it is left behind by the runtime, never destroyed.
  if (owned_rt_) (void)owned_rt_->Shutdown(std::chrono::seconds(1));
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
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] { impl->Accept(); });
  // The runtime's threads serve; this caller only waits for the end.
  impl_->finished.Wait();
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
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] { impl->StopAccepting(); });
  for (auto& s : live) asio::post(s->Executor(), [s, deadline] { s->Stop(deadline); });
  live.clear();
  if (!serving) {
    impl_->finished.Set();
    return {};
  }
  {
    // The connections already in the listen backlog are taken in; idle
    // connections close at once, the others once answered, or at the
    // deadline.
    std::unique_lock lock(impl_->mu);
    impl_->cv.WaitUntil(lock, deadline,
                        [&] { return impl_->accept_stopped && impl_->sessions.empty(); });
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  {
    // Close what is left (requests past the bound) so that their clients
    // are not left waiting, and count them. Loop handlers never block, so
    // each close runs promptly; a handler task still running keeps only
    // its session object.
    auto left = std::make_shared<std::atomic<size_t>>(live.size());
    auto closed = std::make_shared<task::Event>();
    if (live.empty()) closed->Set();
    for (auto& s : live) {
      asio::post(s->Executor(), [s, left, closed] {
        s->ForceClose();
        if (left->fetch_sub(1) == 1) closed->Set();
      });
    }
    if (!closed->WaitUntil(Clock::now() + std::chrono::seconds(2))) {
      log::Warnw("http shutdown: connections not closed", "left", left->load());
    }
    live.clear();
  }
  size_t cut;
  std::deque<std::shared_ptr<Session>> waiting;  // released outside the lock
  {
    std::lock_guard lock(impl_->mu);
    cut = impl_->cut;
    // Every connection is closed by now; the queue's entries would
    // otherwise keep the server state alive through their sessions.
    waiting.swap(impl_->admit_queue);
  }
  impl_->finished.Set();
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

size_t Server::Admitted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->admitted;
}

size_t Server::Waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->admit_queue.size();
}

}  // namespace sharesrv::web
