/*
 * Runs the client side of one multiplexed connection. Send numbers a call, enters it in the
 * pending map and queues its frame; OnFrame later takes the entry out by that number and completes
 * the call. Expiry and connection loss take entries out of the same map, and whoever removes an
 * entry completes its call. The map, the closed flag and the final error share one mutex, which is
 * released before completing calls taken from the map, because completion runs caller code. Two
 * strand-bound timers drive heartbeats and expiry.
 */
#include "morvex/base_client.h"

#include "morvex/errors.h"
#include "morvex/log.h"
#include "morvex/protocol/tcp/frame.h"
#include "morvex/util/bufferpool/bufferpool.h"
#include "morvex/util/escape.h"
#include "pkg/task/task.h"

namespace morvex {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Zero selects the default, and for the durations so does a negative value. Fields not touched
// here, such as SendBufferBytes, pass through as given.
ClientOption ClientOption::Resolved() const {
  ClientOption o = *this;
  if (o.MaxConcurrentRequests == 0) o.MaxConcurrentRequests = DefaultMaxConcurrentRequests;
  if (o.MaxQueuedBytes == 0) o.MaxQueuedBytes = DefaultMaxQueuedBytes;
  if (o.HeartbeatInterval.count() <= 0) o.HeartbeatInterval = DefaultHeartbeatInterval;
  if (o.DialTimeout.count() <= 0) o.DialTimeout = std::chrono::seconds(3);
  if (o.GoDialWait.count() <= 0) o.GoDialWait = std::chrono::milliseconds(100);
  if (o.GoExpiry.count() <= 0) o.GoExpiry = std::chrono::seconds(60);
  if (o.IOThreads == 0) o.IOThreads = 1;
  return o;
}

errors::Result<std::shared_ptr<BaseClient>> BaseClient::Dial(asio::io_context& io,
                                                             const std::string& addr,
                                                             const ClientOption& option,
                                                             Clock::time_point deadline) {
  auto [conn, err] = socket::Conn::Dial(io, addr, deadline);
  if (err) return {nullptr, err};
  return {Open(io, std::move(conn), option), errors::Error{}};
}

std::shared_ptr<BaseClient> BaseClient::Open(asio::io_context& io,
                                             std::shared_ptr<socket::Conn> conn,
                                             const ClientOption& option,
                                             std::shared_ptr<SendCounters> counters) {
  auto bc = std::make_shared<BaseClient>(io, std::move(conn), option, std::move(counters));
  // Start needs a shared_ptr that already owns the object, for its weak and shared references, so
  // the constructor cannot call it.
  bc->Start();
  return bc;
}

BaseClient::BaseClient(asio::io_context& io, std::shared_ptr<socket::Conn> conn,
                       const ClientOption& option, std::shared_ptr<SendCounters> counters)
    : conn_(std::move(conn)),
      option_(option.Resolved()),
      counters_(counters ? std::move(counters) : std::make_shared<SendCounters>()),
      strand_(asio::make_strand(io)),
      heartbeat_timer_(strand_),
      sweep_timer_(strand_) {}

BaseClient::~BaseClient() {
  conn_->Close();
  // Nobody reads this connection any more: calls still waiting end now.
  errors::Error err = final_err_ ? final_err_ : ErrShutdown;
  for (auto& [seq, call] : pending_) call->Complete(err);
}

void BaseClient::Start() {
  // The connection's callbacks hold only a weak reference: the owner's Close
  // or drop ends the connection, not the other way round.
  std::weak_ptr<BaseClient> weak = weak_from_this();
  conn_->Start(
      [weak](Message& m) {
        if (auto self = weak.lock()) self->OnFrame(m);
      },
      [weak](const errors::Error& why) {
        if (auto self = weak.lock()) self->OnEnd(why);
      },
      [weak](const errors::Error& why) {
        auto self = weak.lock();
        if (!self) return;
        Errorf("morvex.baseClient.sendLoop: failed to sending data, {}: {}", self->RemoteAddr(),
               why.Text());
        std::lock_guard lock(self->mu_);
        // Kept so that OnEnd reports this cause to the waiting calls instead of a generic end of
        // stream; the first recorded failure stays.
        if (!self->final_err_) self->final_err_ = why;
      });
  // The timers may be touched only on the strand, and Start can run on any thread.
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (!self->option_.DisableHeartbeat) self->ScheduleHeartbeat();
    self->ScheduleSweep();
  });
}

// Send reports its failures through the call here, since it returns an error only for
// Room::kNoWait. A call that ignores its reply is never pending and is completed inside Send, so
// the wait below ends without a response.
CallResult BaseClient::Call(const Context& ctx, std::string_view service_method, Body arg,
                            Body reply) {
  auto call = std::make_shared<morvex::Call>(std::string(service_method), reply, nullptr, nullptr);
  (void)Send(ctx, call, service_method, arg, Room::kWait);
  if (ctx.deadline && !call->Wait(ctx.deadline)) {
    // Not answered in time. When the reader already took the entry it is
    // filling the reply right now: wait for that instead.
    if (RemovePending(call->Seq())) return {ErrClientRequestTimeout, false};
  }
  call->Wait();
  return call->Result();
}

errors::Result<std::shared_ptr<morvex::Call>> BaseClient::Go(const Context& ctx,
                                                             std::string_view service_method,
                                                             Body arg, Body reply,
                                                             std::shared_ptr<void> keep,
                                                             DoneFunc done) {
  auto call = std::make_shared<morvex::Call>(std::string(service_method), reply, std::move(keep),
                                             std::move(done));
  Context go_ctx = ctx;
  // Without a deadline Send gives the entry a GoExpiry life, and the sweep ends it if no reply
  // comes.
  go_ctx.deadline.reset();
  if (auto err = Send(go_ctx, call, service_method, arg, Room::kNoWait)) {
    counters_->refused_full.fetch_add(1, std::memory_order_relaxed);
    return {nullptr, err};
  }
  return {std::move(call), errors::Error{}};
}

errors::Error BaseClient::Send(const Context& ctx, const std::shared_ptr<morvex::Call>& call,
                               std::string_view service_method, Body arg, Room room) {
  bool expects_reply = !ctx.ignore_reply;
  call->seq_ = ++seq_;
  {
    std::lock_guard lock(mu_);
    if (closed_ || state_.IsClosing()) {
      call->Complete(ErrShutdown);
      return {};
    }
    if (expects_reply) {
      // An entry with a caller's deadline keeps a zero expiry, which Sweep skips; Call removes it
      // itself.
      if (!ctx.deadline) call->expires_ = Clock::now() + option_.GoExpiry;
      // Entered before the frame is queued, because the reply may arrive before Send returns.
      pending_.emplace(call->seq_, call);
    }
  }
  // If the entry is already gone, the reader, the sweep or the connection's end has taken it and
  // completes the call, so nothing is done here.
  auto fail = [&](errors::Error err) {
    if (!expects_reply || RemovePending(call->seq_)) call->Complete(std::move(err));
  };

  Message msg;
  msg.header.Seq = call->seq_;
  if (service_method.empty()) {
    msg.header.Type = MessageTypeHeartbeat;
  } else {
    msg.header.Type = MessageTypeRequest;
    // The last dot splits the name: "a.b.Echo" gives service "a.b" and method "Echo".
    auto dot = service_method.rfind('.');
    if (dot == std::string_view::npos) {
      fail(errors::New("morvex.baseClient.send: service.method request ill-formed: " +
                       std::string(service_method)));
      return {};
    }
    msg.header.Service = service_method.substr(0, dot);
    msg.header.Method = service_method.substr(dot + 1);
    msg.header.Meta = ctx.meta;
    auto [body, err] = codec::Encode(arg);
    if (err) {
      fail(err);
      return {};
    }
    msg.Data = std::move(body);
  }
  if (!expects_reply) msg.header.SetMeta(kIgnoreReplyKey, "yes");

  auto buf = bufferpool::DefaultPool().Get();
  if (auto err = tcp::AppendFrame(msg, *buf)) {
    bufferpool::DefaultPool().Put(std::move(buf));
    fail(err);
    return {};
  }
  if (room == Room::kBypass) {
    // When the connection is closed meanwhile, its end completes the entry.
    (void)conn_->Send(std::move(buf));
    return {};
  }
  // A plain handler on the connection's event loop never waits: its thread
  // may be the one that must write. A task suspends, so it may wait there.
  Clock::time_point wait_until{};
  // The inner executor is the io_context's, so this test is true in any handler of that loop, not
  // just those on this strand.
  if (room == Room::kWait &&
      (sharesrv::task::InTask() || !strand_.get_inner_executor().running_in_this_thread()))
    wait_until = ctx.deadline.value_or(Clock::now() + option_.GoExpiry);
  auto queued =
      conn_->SendBounded(buf, option_.MaxConcurrentRequests, option_.MaxQueuedBytes, wait_until);
  // Only a queued buffer belongs to the connection; after a refusal it is still ours and goes back
  // to the pool.
  if (queued != socket::Conn::Queued::kYes) bufferpool::DefaultPool().Put(std::move(buf));
  switch (queued) {
    case socket::Conn::Queued::kYes: {
      size_t bytes = conn_->UnsentBytes();
      uint64_t peak = counters_->peak_queued_bytes.load(std::memory_order_relaxed);
      // Raises the shared peak without a lock. A failed exchange reloads `peak`: with 300 bytes
      // here, a rival's 200 leads to another try, a rival's 400 ends the loop.
      while (bytes > peak && !counters_->peak_queued_bytes.compare_exchange_weak(
                                 peak, bytes, std::memory_order_relaxed)) {
      }
      // With no reply to wait for, the call counts as done once queued, not once written.
      if (!expects_reply) call->Complete({});
      return {};
    }
    case socket::Conn::Queued::kClosed:
      // The connection's end completes the entry (or already did).
      if (!expects_reply) call->Complete(ErrShutdown);
      return {};
    case socket::Conn::Queued::kFull:
      break;
  }
  if (room == Room::kNoWait) {
    // Nothing was sent: the call never started. When the connection's end
    // took the entry first, it completes the call instead.
    if (!expects_reply || RemovePending(call->seq_)) return ErrSendQueueFull;
    return {};
  }
  // A full queue until the deadline is a time-out.
  fail(ErrClientRequestTimeout);
  return {};
}

// The erase settles races over a call: only the caller that gets true may complete it or report
// its outcome.
bool BaseClient::RemovePending(uint64_t seq) {
  std::lock_guard lock(mu_);
  return pending_.erase(seq) > 0;
}

void BaseClient::OnFrame(Message& msg) {
  std::shared_ptr<morvex::Call> call;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(msg.header.Seq);
    if (it != pending_.end()) {
      call = std::move(it->second);
      pending_.erase(it);
    }
  }
  const Header& h = msg.header;
  if (!call) {
    // A reply that comes after its call timed out also lands here; it is dropped and the
    // connection stays up.
    Errorf("morvex.baseClient.recvLoop: pending miss: {} {}.{}, {}, error: {}", h.Seq,
           util::EscapeForLog(h.Service), util::EscapeForLog(h.Method), RemoteAddr(),
           util::EscapeForLog(h.Error));
    return;
  }
  if (!h.Error.empty()) {
    call->Complete(errors::New(h.Error), true);
    return;
  }
  if (h.Type != MessageTypeHeartbeat) {
    // A body that cannot be decoded ends the whole connection. The failure is recorded before
    // Close so that OnEnd gives the other waiting calls the same cause; this call has left the map
    // and is completed separately.
    if (auto err = codec::Decode(msg.Data, call->reply_)) {
      auto failure = errors::New("reading body " + err.Text());
      {
        std::lock_guard lock(mu_);
        if (!final_err_) final_err_ = failure;
      }
      conn_->Close();
      call->Complete(failure);
      return;
    }
  }
  call->Complete({});
}

void BaseClient::OnEnd(const errors::Error& why) {
  std::unordered_map<uint64_t, std::shared_ptr<morvex::Call>> failed;
  errors::Error final_err;
  {
    std::lock_guard lock(mu_);
    // Read before the state changes below; afterwards an end caused by the peer would look like
    // our own Close.
    bool closing = state_.IsClosing();
    // A recorded failure wins. Otherwise a stream end means ErrShutdown if we were closing and
    // ErrUnexpectedEOF if the peer hung up first.
    if (final_err_) {
      final_err = final_err_;
    } else if (errors::Is(why, tcp::ErrEndOfStream) || errors::Is(why, socket::ErrClosed)) {
      final_err =
          closing || errors::Is(why, socket::ErrClosed) ? ErrShutdown : tcp::ErrUnexpectedEOF;
    } else {
      final_err = why;
    }
    closed_ = true;
    state_.ToClosing();
    state_.ToClosed();
    failed.swap(pending_);
  }
  for (auto& [seq, call] : failed) call->Complete(final_err);
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->heartbeat_timer_.cancel();
    self->sweep_timer_.cancel();
  });
}

void BaseClient::ScheduleHeartbeat() {
  heartbeat_timer_.expires_after(option_.HeartbeatInterval);
  // The pending wait holds a strong reference to the client; cancelling the timer, as Close and
  // OnEnd do, releases it.
  heartbeat_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->IsShutdown()) return;
    std::weak_ptr<BaseClient> weak = self;
    // The client's pending map owns this call, so a strong reference here would form a cycle. The
    // next heartbeat is scheduled only after this one succeeds, so they never overlap.
    auto call = std::make_shared<morvex::Call>("", Body(), nullptr, [weak](morvex::Call& c) {
      auto bc = weak.lock();
      if (!bc) return;
      if (auto err = c.Error()) {
        Errorf("failed to sent heartbeat: {}", err.Text());
        (void)bc->Close();
        return;
      }
      asio::dispatch(bc->strand_, [bc] { bc->ScheduleHeartbeat(); });
    });
    // An unanswered heartbeat fails after one interval.
    Context ctx;
    (void)self->Send(ctx, call, "", Body(), Room::kBypass);
    std::lock_guard lock(self->mu_);
    // Replaces the GoExpiry life that Send assigned; the lock is needed because Sweep reads this
    // field under it.
    call->expires_ = Clock::now() + self->option_.HeartbeatInterval;
  });
}

void BaseClient::ScheduleSweep() {
  // A quarter of the shortest life, capped at one second, bounds how late an expiry is noticed.
  // The defaults give 1 s; a GoExpiry of 200 ms gives 50 ms.
  Clock::duration period = std::min<Clock::duration>(std::chrono::seconds(1), option_.GoExpiry / 4);
  if (!option_.DisableHeartbeat)
    period = std::min<Clock::duration>(period, option_.HeartbeatInterval / 4);
  // Whole-millisecond division can reach zero, as 2 ms / 4 does, and the timer would then fire
  // without pause.
  period = std::max<Clock::duration>(period, std::chrono::milliseconds(1));
  sweep_timer_.expires_after(period);
  sweep_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    self->Sweep();
    if (!self->IsShutdown()) self->ScheduleSweep();
  });
}

void BaseClient::Sweep() {
  std::vector<std::shared_ptr<morvex::Call>> expired;
  auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto& c = it->second;
      if (c->expires_ != Clock::time_point{} && c->expires_ <= now) {
        expired.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : expired) c->Complete(ErrClientRequestTimeout);
}

errors::Error BaseClient::Close() {
  {
    std::lock_guard lock(mu_);
    // Only the first Close gets past this point. Pending calls are not completed here but when the
    // connection's end reaches OnEnd.
    if (closed_ || !state_.ToClosing()) return ErrShutdown;
  }
  conn_->Close();
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->heartbeat_timer_.cancel();
    self->sweep_timer_.cancel();
  });
  return {};
}

bool BaseClient::IsShutdown() const {
  // The connection may already be closed before OnEnd has updated the state, so both are asked.
  return state_.IsClosing() || conn_->Closed();
}

}  // namespace morvex
