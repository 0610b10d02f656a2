#include "pkg/web/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/task/outside.h"
#include "pkg/web/read_budget.h"
#include "pkg/web/read_buffer.h"
#include "pkg/web/read_edges.h"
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

// What a kept-alive connection's first read takes (read_edges.h): most
// requests whole (this service's are a few hundred bytes).
constexpr size_t kFirstRead = 2 << 10;
// Connections taken from the listen queue at one readiness of the listener,
// at most; each batch costs the loops one post each.
constexpr size_t kAcceptBatch = 256;
// Batches taken at the stop, at most: a full default listen queue (4096)
// and then some.
constexpr size_t kStopDrainBatches = 64;
// The listen queue asked for; the kernel caps it at net.core.somaxconn
// (4096 by default).
constexpr int kListenBacklog = 65535;

struct Server::Impl {
  Impl(Engine& e, ServerOptions o, task::Runtime* r)
      : engine(e), opts(std::move(o)), rt(r), budget(opts.read_budget), acceptor(accept_io) {}

  Engine& engine;
  ServerOptions opts;
  task::Runtime* rt;  // outlives every session (see Server)

  std::mutex mu;     // short sections only, never across a wait
  task::CondVar cv;  // while closing: sessions end, accepting stops
  std::map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  size_t inflight = 0;                                  // guarded by mu
  size_t admitted = 0;  // guarded by mu: requests holding a slot, <= max_tasks
  // Guarded by mu: requests that found no stack and whose task has not
  // started yet (each holds its slot).
  size_t stack_short = 0;
  std::atomic<uint64_t> stack_waits{0};  // requests that ever found no stack
  // What requests being read, and read and waiting for a slot, hold.
  ReadBudget budget;
  // Connections whose request is read and waits for a slot, oldest first;
  // at most one entry per connection (its bytes are in `budget`). The
  // entry keeps its session alive: nothing else is pending on it. Emptied
  // at the end of Shutdown. Guarded by mu.
  std::deque<std::shared_ptr<Session>> admit_queue;
  size_t cut = 0;        // guarded by mu: requests begun and dropped at the stop deadline
  bool closing = false;  // guarded by mu
  Clock::time_point stop_deadline;  // guarded by mu; set with closing
  bool accept_stopped = false;      // guarded by mu: StopAccepting ran
  bool listening = false;           // guarded by mu
  bool serving = false;             // guarded by mu
  task::Event finished;             // Shutdown has ended
  // Accepted and not yet closed, from the accept on (also while on the way
  // to their loop, before their session exists).
  std::atomic<size_t> connections{0};
  int port = 0;
  std::weak_ptr<Impl> shared_self;
  // The listener has a thread of its own (accept_thread, started by Serve,
  // joined by ~Server), so that a wave of connections opening or closing on
  // the runtime's loops never holds up the accepts: the connections the
  // listen queue holds are taken in at once, whatever the loops are doing.
  // It polls the listener level-triggered (no readiness can be missed
  // between emptying the queue and waiting again) and `accept_wake`, an
  // eventfd written at the stop.
  asio::io_context accept_io{1};  // the listener's executor; never run
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();  // of the listener and so of the accepted sockets
  std::thread accept_thread;
  int accept_wake = -1;
  std::atomic<bool> accept_stop{false};
  // Set when Shutdown begins, before any connection is told: an answer
  // written from then on closes its connection, also one whose session
  // has not yet heard of the stop (the budget opens first).
  std::atomic<bool> stopping{false};
  // Kept-alive connections wait on a duplicate of their descriptor
  // (read_edges.h) only while fewer than half the process's descriptors
  // are taken: past that, they wait as fresh ones do, and the
  // descriptors left go to connections.
  const int edge_fds_below = HalfTheDescriptors();
  static int HalfTheDescriptors() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<int>(std::min<rlim_t>(r.rlim_cur / 2, 1 << 20));
  }

  // A slot for `s`'s request, read, now (true), or a place in the admit
  // queue; the slot then comes through Session::OnAdmitted.
  bool TryAdmit(const std::shared_ptr<Session>& s);
  // Hands the slot to the oldest waiting connection, else frees it; while
  // stacks are short, frees it (StackCame hands it on).
  void Release();
  // A request's task found no stack (TrySpawn refused) and was queued in
  // the runtime: until it starts (StackCame), no request is let in, as at
  // the cap, so that requests wait read and their connections unread
  // instead of piling up in the runtime's queue. Any thread.
  void NoStack();
  void StackCame();

  // Accepted connections on their way to one loop, which sets up their
  // sessions. Closed here when the loop drops the post unrun (it stopped).
  struct Accepted {
    std::shared_ptr<Impl> impl;  // kept alive until the last is set up or closed
    std::vector<int> fds;
    Clock::time_point at;  // the first one's accept
    Accepted() = default;
    Accepted(Accepted&& o) noexcept : impl(std::move(o.impl)), fds(std::move(o.fds)), at(o.at) {
      o.fds.clear();
    }
    Accepted& operator=(Accepted&&) = delete;
    ~Accepted();
  };

  // The accept thread: waits for the listener to be readable, takes what
  // its queue holds, and waits again, until the stop; then StopAccepting.
  void AcceptLoop();
  enum class Batch { kEmpty, kMore, kFailed };
  // Takes up to kAcceptBatch connections from the listen queue without
  // waiting and hands them to the runtime's loops in turn (a socket costs
  // this thread one accept4 call; the loops set up the sessions). kEmpty:
  // the queue is empty; kMore: the batch is full; kFailed: out of
  // descriptors or memory (what was taken is handed on).
  Batch AcceptBatch();
  // On a loop: the sessions of connections accepted for it.
  void Adopt(asio::io_context& io, Accepted& batch);
  // On the accept thread (or Shutdown's caller when Serve never ran), at
  // the stop: the connections the kernel has already completed may carry
  // requests, so they are taken in (each stops at once: answered when its
  // request has begun to arrive, else closed); the listen backlog bounds
  // them. Then the listener closes.
  void StopAccepting();
  // A connection ended (its session, or before it had one).
  void Gone() {
    --connections;
    std::lock_guard lock(mu);
    if (closing) cv.NotifyAll();  // Shutdown waits for the last
  }
  void Done() {
    std::lock_guard lock(mu);
    --inflight;
  }
};

Server::Impl::Accepted::~Accepted() {
  for (int fd : fds) {
    ::close(fd);
    impl->Gone();
  }
}

// One connection. All members are touched on the connection's strand only
// (ForceClose aside, which runs once no loop thread is left).
//
// A request is read by this class itself, not by Beast's read operations:
// it waits until the socket is readable, asks the kernel how much is
// there, takes room for it from the server's read budget and only then
// reads (at most kReadChunk at a time), so that what a connection holds is
// always counted before it exists. A kept-alive connection woken by an
// edge takes room for a first read of kFirstRead instead, and reads
// without asking (ReadFirst). The bytes go to `in_` and from there
// through the parser into the request's body; both grow by at most one
// chunk past what arrived.
//
// A connection is idle only while it waits for the first byte of a
// request. At the stop an idle connection is closed at once; one whose
// request has begun to arrive reads it to the end, within both its read
// bound and the stop deadline, is answered and then closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `accepted`: when the accept thread took the connection (the first
  // request's read bound counts from there).
  Session(std::shared_ptr<Server::Impl> impl, tcp::socket sock, Clock::time_point accepted)
      : impl_(std::move(impl)),
        stream_(std::move(sock)),
        idle_(stream_.get_executor()),
        stop_timer_(stream_.get_executor()),
        accepted_(accepted) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
    // Reads are tried only when the socket is readable; one that finds
    // nothing after all must return at once.
    stream_.socket().non_blocking(true, ec);
  }
  ~Session() {
    // Every path out closes first, which gives the slot and the bytes
    // back; a session dropped with its loop (queued handlers destroyed)
    // has no one to hand the slot to.
    if (admitted_ && !Loop().stopped()) impl_->Release();
    if (held_ > 0) impl_->budget.Give(held_);
    {
      std::lock_guard lock(impl_->mu);
      impl_->sessions.erase(this);
    }
    impl_->Gone();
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
    queue_wait_ = Clock::now() - queued_at_;
    Run();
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
    kReading,    // a request has begun to arrive
    kQueued,     // a request is read; waiting for a slot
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
    if (in_.size() > 0) return true;
    beast::error_code ec;
    size_t n = stream_.socket().available(ec);
    return !ec && n > 0;
  }

  void GiveBackSlot() {
    if (!admitted_) return;
    admitted_ = false;
    impl_->Release();
  }

  // The bytes this connection holds now: its read buffer and the body
  // being read (the parsed header's fields were in `in_`, whose capacity
  // still covers them).
  size_t Holding() const { return in_.capacity() + (parser_ ? parser_->get().body().capacity() : 0); }

  // Brings the budget in line with what is held (it only shrinks between
  // takes).
  void Account() {
    size_t now = Holding();
    if (now < held_) {
      impl_->budget.Give(held_ - now);
    } else if (now > held_) {
      impl_->budget.Add(now - held_);
    }
    held_ = now;
  }

  void Close() {
    GiveBackSlot();
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    waiting_ = false;
    // A wait whose bytes were granted meanwhile gives them back in
    // OnGranted.
    if (parked_ && impl_->budget.Withdraw(ticket_)) parked_ = false;
    parser_.reset();
    in_ = ReadBuffer();
    Account();
    idle_.cancel();
    stop_timer_.cancel();
    known_avail_ = 0;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    edges_.Reset();  // before the socket's close (read_edges.h)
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
  // whose bytes are already here starts at once. A connection kept alive
  // after an answer waits on its readable edges (read_edges.h), with no
  // re-arm per request; a fresh one (most connections of clients that
  // close after one request) waits as Asio does, and so costs no
  // registration of its own.
  void WaitRequest(Clock::time_point idle_until) {
    phase_ = Phase::kWaiting;
    if (in_.size() > 0) return BeginRequest();
    if (stop_) return InputPending() ? BeginRequest() : Close();
    waiting_ = true;
    idle_.expires_at(idle_until);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancel cannot recall an expiry already queued: check it is ours.
      if (!ec && self->waiting_ && self->idle_.expiry() <= Clock::now()) self->Close();
    });
    if (!first_ && !edges_tried_) {
      edges_tried_ = true;
      // The session's own loop, owned with the runtime.
      std::shared_ptr<asio::io_context> io(impl_->rt->SharedIo(), &Loop());
      (void)edges_.Register(std::move(io), stream_.socket().native_handle(),
                            impl_->edge_fds_below, [w = weak_from_this()] {
                              if (auto self = w.lock()) {
                                asio::post(self->Executor(), [self] { self->OnReadEdge(); });
                              }
                            });
    }
    // Edges only once the socket was read empty: bytes arriving while
    // others wait unread may bring no edge (read_edges.h).
    if (edges_.Registered() && drained_) return ArmEdge();
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->waiting_ = false;
                                  self->idle_.cancel();
                                  if (ec || self->phase_ != Phase::kWaiting) return self->Close();
                                  self->OnFirstByte(/*edge=*/false);
                                });
  }

  // An edge that came since the last wait ends this one at once; the
  // session is kept alive meanwhile by its pending timer (the idle wait or
  // the read bound), never by the registration.
  void ArmEdge() {
    if (edges_.Arm()) {
      asio::post(Executor(), [self = shared_from_this()] { self->OnReadEdge(); });
    }
  }

  // On the strand: a readable edge of a registered connection.
  void OnReadEdge() {
    if (phase_ == Phase::kReading && awaiting_) {
      awaiting_ = false;
      return ReadMore(true);
    }
    if (phase_ != Phase::kWaiting || !waiting_) return;  // closed or stopped meanwhile
    OnFirstByte(/*edge=*/true);
  }

  // The socket said readable while waiting for a request's first byte.
  // Nothing to read: the peer has closed, or (`edge`: an edge already
  // spent) nothing came yet and the wait goes on.
  void OnFirstByte(bool edge) {
    if (edge && ReadFirst()) return;
    beast::error_code ec;
    size_t avail = stream_.socket().available(ec);
    if (!ec && avail == 0 && edge && !edges_.Closed()) {
      drained_ = true;
      return ArmEdge();
    }
    waiting_ = false;
    idle_.cancel();
    if (ec || avail == 0) return Close();
    known_avail_ = avail;  // spares ReadMore asking again
    BeginRequest();
  }

  // An edge's wake on a kept-alive connection: its first bytes are read at
  // once, up to kFirstRead, into room the budget takes before the read
  // (for `in_` and, at worst, the body), instead of asking the kernel how
  // much came first. Without room at once it leaves the wake to the usual
  // way (false). Nothing read: a spent edge, and the wait goes on.
  bool ReadFirst() {
    constexpr size_t kGrowth = 2 * CapacityFor(0, kFirstRead);
    if (in_.capacity() != 0 || parser_ || !impl_->budget.TryTake(held_, kGrowth)) return false;
    held_ += kGrowth;
    beast::error_code ec;
    char* to = in_.Prepare(kFirstRead);
    size_t n = stream_.socket().read_some(asio::buffer(to, kFirstRead), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      in_ = ReadBuffer();
      Account();
      drained_ = true;
      ArmEdge();
      return true;
    }
    if (ec) {  // the end of the input (the peer closed) or a failure
      Close();
      return true;
    }
    in_.Commit(n);
    drained_ = n < kFirstRead;
    waiting_ = false;
    idle_.cancel();
    BeginRequest();
    return true;
  }

  // A request's first byte is here (or in `in_`): it is read, holding no
  // slot, within its read bound.
  void BeginRequest() {
    phase_ = Phase::kReading;
    // The first request's bound counts from the accept, later ones' from
    // their first byte.
    read_deadline_ = first_ ? accepted_ + ReadTimeout() : Clock::now() + ReadTimeout();
    first_ = false;
    header_done_ = false;
    parser_.emplace();
    parser_->body_limit(impl_->opts.body_limit);
    idle_.expires_at(read_deadline_);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // The stop deadline has its own timer (Stop), which counts the cut.
      if (!ec && self->phase_ == Phase::kReading && self->idle_.expiry() <= Clock::now())
        self->Close();
    });
    Parse();
  }

  // Feeds what `in_` holds to the parser, then reads on, asks for the
  // body, or hands the finished request on. The header is parsed on its
  // own first, so that a client expecting "100 Continue" gets it even when
  // its body has come along already.
  void Parse() {
    for (;;) {
      if (!header_done_ && parser_->is_header_done()) {
        header_done_ = true;
        parser_->eager(true);
        if (auto len = parser_->content_length(); len && *len > impl_->opts.body_limit) {
          return Refuse(http::status::payload_too_large);
        }
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue") &&
            !parser_->is_done()) {
          Account();
          return Continue();
        }
      }
      if (parser_->is_done() || in_.size() == 0) break;
      beast::error_code ec;
      size_t used = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
      in_.Consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return Fail(ec);
      if (used == 0) break;
    }
    Account();
    if (parser_->is_done()) return OnRequest();
    ReadMore(false);
  }

  // "100 Continue", then the body: the interim answer is part of reading
  // the request and has the same bound.
  void Continue() {
    // No Content-Length: an interim answer has no body.
    auto cont = std::make_shared<Response>(http::status::continue_, parser_->get().version());
    stream_.expires_at(ReadBound());
    Send(std::move(cont), &Session::ContinueWritten, false);
  }

  void ContinueWritten(beast::error_code ec, bool) {
    stream_.expires_never();
    if (phase_ != Phase::kReading) return;
    if (ec) return Fail(ec);
    Parse();  // the body bytes already here first
  }

  // Every answer goes out through here with one handler type, so that the
  // write's composed operations are compiled once: each message type or
  // handler type given to async_write instantiates all of them again.
  using AfterWrite = void (Session::*)(beast::error_code ec, bool keep);
  struct Written {
    std::shared_ptr<Session> self;
    std::shared_ptr<Response> msg;  // alive until written
    AfterWrite after;
    bool keep;
    void operator()(beast::error_code ec, size_t) { ((*self).*after)(ec, keep); }
  };
  void Send(std::shared_ptr<Response> msg, AfterWrite after, bool keep) {
    Response& m = *msg;
    http::async_write(stream_, m, Written{shared_from_this(), std::move(msg), after, keep});
  }

  // Reads what the socket holds, once the budget has room for it; waits
  // for input when there is none. `readable`: the socket just said so (no
  // bytes then means the end of the input, which a read reports).
  void ReadMore(bool readable) {
    beast::error_code ec;
    size_t avail = std::exchange(known_avail_, 0);
    if (avail == 0) avail = stream_.socket().available(ec);
    if (ec) return Close();
    if (avail == 0) drained_ = true;
    if (avail == 0 && !readable) return AwaitInput();
    want_ = std::clamp<size_t>(avail, 1, kReadChunk);
    // Room for `want_` more bytes in `in_` and, at worst, all of `in_`
    // going into the body.
    const auto& body = parser_->get().body();
    size_t growth = CapacityFor(in_.capacity(), in_.size() + want_) - in_.capacity() +
                    CapacityFor(body.capacity(), body.size() + in_.size() + want_) -
                    body.capacity();
    if (growth > 0) {
      auto granted = [self = shared_from_this(), growth] {
        asio::post(self->Executor(), [self, growth] { self->OnGranted(growth); });
      };
      if (!impl_->budget.Take(held_, growth, std::move(granted), &ticket_)) {
        parked_ = true;  // unread until the budget has room
        return;
      }
      held_ += growth;
    }
    ReadNow();
  }

  // On the strand: the budget took `growth` bytes for this connection.
  void OnGranted(size_t growth) {
    parked_ = false;
    if (phase_ != Phase::kReading) return impl_->budget.Give(growth);  // closed meanwhile
    held_ += growth;
    ReadNow();
  }

  void ReadNow() {
    beast::error_code ec;
    char* to = in_.Prepare(want_);
    // A byte more than the socket said it holds, where the buffer has
    // room for it (counted already): a read that comes back short has
    // emptied the socket, so that the next bytes bring an edge.
    size_t ask = std::max(want_, std::min({in_.capacity() - in_.size(), want_ + 1, kReadChunk}));
    size_t n = stream_.socket().read_some(asio::buffer(to, ask), ec);
    drained_ = ec == asio::error::would_block || ec == asio::error::try_again || (!ec && n < ask);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      Account();
      return AwaitInput();
    }
    if (ec == asio::error::eof) {
      Account();
      // Beast calls an end before any byte a complete message.
      if (!parser_->got_some()) return Close();
      beast::error_code end;
      parser_->put_eof(end);
      if (!end && parser_->is_done()) return OnRequest();
      return Fail(end ? end : http::error::partial_message);
    }
    if (ec) return Close();
    in_.Commit(n);
    Parse();
  }

  void AwaitInput() {
    if (edges_.Registered()) {
      awaiting_ = true;
      return ArmEdge();
    }
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (self->phase_ != Phase::kReading) return;
                                  if (ec) return self->Close();
                                  self->ReadMore(true);
                                });
  }

  // The request is read: it runs when a slot is free, else waits for one
  // (first come, first served), holding its bytes in the budget.
  void OnRequest() {
    idle_.cancel();
    phase_ = Phase::kQueued;
    queue_wait_ = {};
    queued_at_ = Clock::now();
    if (!impl_->TryAdmit(shared_from_this())) return;
    admitted_ = true;
    Run();
  }

  // With a slot: the request goes to its handler's task; its bytes leave
  // the read budget (the slots bound them from here on).
  void Run() {
    auto msg = parser_->release();
    parser_.reset();
    Request req(std::move(msg.base()));
    req.body().assign(msg.body().data(), msg.body().size());
    msg.body() = ReadBuffer();
    in_.Shrink();  // what stays is the next request's first bytes
    Account();
    keep_alive_ = req.keep_alive();
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->inflight;
    }
    phase_ = Phase::kAnswering;
    // The job keeps the session and the server state alive, even when a
    // handler still runs after the shutdown bound and the server is gone.
    // It outlives a refused TrySpawn, so the request is not lost with it.
    auto job = std::make_shared<Job>(
        Job{shared_from_this(), std::move(req), peer_, queue_wait_, Clock::now()});
    if (auto err = impl_->rt->TrySpawn([job] { job->Handle(); }); !err) return;
    // No stack: the request waits in the runtime's queue of spawns, which
    // starts it as soon as a task ends, and the server lets no other
    // request in meanwhile (see Impl::NoStack).
    impl_->NoStack();
    impl_->rt->Spawn([job] {
      job->self->impl_->StackCame();
      job->Handle();
    });
  }

  // A request handed to its task.
  struct Job {
    std::shared_ptr<Session> self;
    Request req;
    Peer peer;
    Clock::duration waited;
    Clock::time_point spawned;
    void Handle() {
      waits::Add(waits::Kind::kQueue, waited + (Clock::now() - spawned));
      Response res = self->impl_->engine.Handle(std::move(req), peer);
      auto ex = self->stream_.get_executor();
      asio::post(
          ex, [s = std::move(self), res = std::move(res)]() mutable { s->Write(std::move(res)); });
    }
  };

  void Write(Response res) {
    if (phase_ != Phase::kAnswering) {  // dropped at the stop bound meanwhile
      impl_->Done();
      return Close();
    }
    bool keep = keep_alive_ && !stop_ && !impl_->stopping.load();
    res.keep_alive(keep);
    res.prepare_payload();
    stream_.expires_after(impl_->opts.write_timeout);
    Send(std::make_shared<Response>(std::move(res)), &Session::AnswerWritten, keep);
  }

  void AnswerWritten(beast::error_code ec, bool keep) {
    impl_->Done();
    GiveBackSlot();
    if (ec || phase_ != Phase::kAnswering) return Close();
    if (!keep) return LingerClose();
    // Kept alive, also when the stop came meanwhile: a next request
    // already here is still answered.
    stream_.expires_never();
    WaitRequest(Clock::now() + impl_->opts.idle_timeout);
  }

  // An answer without running any handler, then the connection closes.
  void Refuse(http::status st) {
    GiveBackSlot();  // no handler runs
    phase_ = Phase::kAnswering;
    parser_.reset();
    in_ = ReadBuffer();
    Account();
    idle_.cancel();
    auto res = std::make_shared<Response>(st, 11);
    res->set(http::field::content_type, kContentTypeText);
    res->set(http::field::connection, "close");
    res->body() =
        std::to_string(static_cast<int>(st)) + " " + std::string(http::obsolete_reason(st));
    res->prepare_payload();
    stream_.expires_after(impl_->opts.write_timeout);
    Send(std::move(res), &Session::RefusalWritten, false);
  }

  void RefusalWritten(beast::error_code ec, bool) {
    if (ec || phase_ != Phase::kAnswering) return Close();
    LingerClose();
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
    // "100 Continue" not written by the stop deadline: cut by the stop.
    if (ec == beast::error::timeout && ReadBound() < read_deadline_) return Drop();
    Close();  // time-out, end of stream, reset
  }

  std::shared_ptr<Server::Impl> impl_;
  beast::tcp_stream stream_;
  // After stream_, so that it goes first (read_edges.h). Registered at the
  // first wait after an answer kept the connection alive.
  ReadEdges edges_;
  bool edges_tried_ = false;
  bool awaiting_ = false;     // a request's further bytes are awaited on edges_
  size_t known_avail_ = 0;    // bytes the wait found readable, for the next ReadMore
  bool drained_ = false;      // the last read (or look) found the socket empty
  asio::steady_timer idle_;  // the idle wait, then the request's read bound
  asio::steady_timer stop_timer_;
  ReadBuffer in_;  // read, not yet parsed
  std::optional<http::request_parser<BufferBody>> parser_;
  size_t held_ = 0;   // bytes counted in the server's read budget
  size_t want_ = 0;   // bytes the next read may take
  bool parked_ = false;  // waits for the budget (ticket_)
  ReadBudget::Ticket ticket_{};
  Peer peer_;
  Phase phase_ = Phase::kWaiting;
  bool waiting_ = false;  // a wait for the first byte is pending
  bool first_ = true;     // no request begun yet
  bool header_done_ = false;
  bool keep_alive_ = false;
  bool admitted_ = false;  // holds one of the server's slots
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
  if (admitted < opts.max_tasks && admit_queue.empty() && stack_short == 0) {
    ++admitted;
    return true;
  }
  admit_queue.push_back(s);
  return false;
}

void Server::Impl::NoStack() {
  stack_waits.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu);
  ++stack_short;
}

void Server::Impl::StackCame() {
  std::vector<std::shared_ptr<Session>> let_in;
  {
    std::lock_guard lock(mu);
    if (--stack_short > 0) return;
    // The slots freed while stacks were short go to the oldest waiting.
    while (!admit_queue.empty() && admitted < opts.max_tasks) {
      let_in.push_back(std::move(admit_queue.front()));
      admit_queue.pop_front();
      ++admitted;
    }
  }
  for (auto& s : let_in) asio::post(s->Executor(), [s] { s->OnAdmitted(); });
}

void Server::Impl::Release() {
  std::shared_ptr<Session> next;
  {
    std::lock_guard lock(mu);
    if (!admit_queue.empty() && stack_short == 0) {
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

void Server::Impl::AcceptLoop() {
  bool paused = false;
  while (!accept_stop.load()) {
    pollfd p[2] = {{accept_wake, POLLIN, 0}, {acceptor.native_handle(), POLLIN, 0}};
    // Out of descriptors and the like: a pause instead of spinning.
    int n = ::poll(p, paused ? 1 : 2, paused ? 50 : -1);
    if (n < 0 || accept_stop.load()) continue;
    if (paused) {
      paused = false;
      continue;
    }
    if (p[1].revents != 0) paused = AcceptBatch() == Batch::kFailed;
  }
  StopAccepting();
}

Server::Impl::Batch Server::Impl::AcceptBatch() {
  // Connections go to the runtime's loops in turn; each request's task
  // then starts on its connection's loop and stays on that thread.
  std::vector<std::pair<asio::io_context*, Accepted>> loops;
  Batch out = Batch::kMore;
  for (size_t i = 0; i < kAcceptBatch; ++i) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // A connection reset in the queue, or a signal: the next one.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        out = Batch::kEmpty;
      } else {
        log::Warnw("http accept failed", "err", std::strerror(err));
        out = Batch::kFailed;
      }
      break;
    }
    ++connections;
    asio::io_context* io = &rt->NextIo();
    auto it = std::find_if(loops.begin(), loops.end(), [&](auto& l) { return l.first == io; });
    if (it == loops.end()) {
      loops.emplace_back(io, Accepted{});
      it = std::prev(loops.end());
      it->second.impl = shared_self.lock();
      it->second.at = Clock::now();
    }
    it->second.fds.push_back(fd);
  }
  for (auto& [io, batch] : loops) {
    asio::post(*io,
               [io = io, batch = std::move(batch)]() mutable { batch.impl->Adopt(*io, batch); });
  }
  return out;
}

void Server::Impl::Adopt(asio::io_context& io, Accepted& batch) {
  for (int fd : batch.fds) {
    beast::error_code ec;
    tcp::socket sock(asio::make_strand(io));
    sock.assign(protocol, fd, ec);
    if (ec) {
      log::Warnw("http accept: socket not taken", "err", ec.message());
      ::close(fd);
      Gone();
      continue;
    }
    // Also when the stop came meanwhile: the session then stops at once.
    std::make_shared<Session>(batch.impl, std::move(sock), batch.at)->Start();
  }
  batch.fds.clear();
}

void Server::Impl::StopAccepting() {
  beast::error_code ec;
  // What the listen queue holds, bounded: a peer opening connections as
  // fast as they are taken cannot keep the stop waiting.
  for (size_t i = 0; i < kStopDrainBatches && acceptor.is_open() && AcceptBatch() == Batch::kMore;
       ++i) {
  }
  acceptor.close(ec);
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
  // It ends at the stop (Shutdown), once the listener is closed.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  if (impl_->accept_wake >= 0) ::close(impl_->accept_wake);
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
    if (!ec) a.listen(kListenBacklog, ec);
    // The accept thread takes connections until the queue is empty.
    if (!ec) a.non_blocking(true, ec);
    if (!ec) {
      impl_->port = a.local_endpoint().port();
      impl_->protocol = ep.protocol();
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
    impl_->accept_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->accept_wake < 0) return errors::Errorf("http: eventfd: {}", std::strerror(errno));
    impl_->serving = true;
    auto* impl = impl_.get();  // outlives the thread: ~Server joins it
    impl_->accept_thread = std::thread([impl] {
      task::OutsideThread outside("http accept");
      pthread_setname_np(pthread_self(), "http accept");
      impl->AcceptLoop();
    });
  }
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
  bool accept_ended = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return {};
    impl_->closing = true;
    impl_->stopping.store(true);
    impl_->stop_deadline = deadline;
    serving = impl_->serving;
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  // Every request begun before the stop is read to its end, whatever the
  // budget: the connections waiting for it read on now.
  impl_->budget.Open();
  if (serving) {
    impl_->accept_stop = true;
    uint64_t one = 1;
    (void)!::write(impl_->accept_wake, &one, sizeof one);
  } else {
    impl_->StopAccepting();  // no accept thread runs
  }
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
    impl_->cv.WaitUntil(lock, deadline, [&] {
      return impl_->accept_stopped && impl_->sessions.empty() && impl_->connections.load() == 0;
    });
    accept_ended = impl_->accept_stopped;
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  // The accept thread has stopped accepting and is ending: joined here, so
  // that a process which exits without destroying its server leaves no
  // finished thread unjoined.
  if (accept_ended && impl_->accept_thread.joinable()) impl_->accept_thread.join();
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

uint64_t Server::StackWaits() const {
  return impl_->stack_waits.load(std::memory_order_relaxed);
}

size_t DefaultMaxTasks() {
  static const size_t cap = std::min(kDefaultMaxTasks, task::StackBudget() / 2);
  return std::max<size_t>(cap, 1);
}

size_t Server::Waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->admit_queue.size();
}

size_t Server::Buffered() const {
  return impl_->budget.Held();
}

size_t Server::HeldBack() const {
  return impl_->budget.Waiting();
}

}  // namespace sharesrv::web
