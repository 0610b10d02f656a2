#include "morvex/transport/socket/conn.h"

#include <algorithm>
#include <array>
#include <climits>
#include <span>

#include "pkg/task/completion.h"

namespace morvex::socket {

namespace {
// Frames one turn of Dispatch hands out before the rest wait for the
// loop's other handlers (DispatchLater).
constexpr size_t kFramesPerTurn = 16;
}  // namespace

std::string AddrText(const Tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Conn::Conn(Tcp::socket socket)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      stall_timer_(strand_),
      linger_timer_(strand_),
      frame_timer_(strand_) {
  boost::system::error_code ec;
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = AddrText(ep);
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = AddrText(ep);
  socket_.set_option(Tcp::no_delay(true), ec);
  // Writes take what the socket accepts now and never block the loop.
  socket_.non_blocking(true, ec);
}

Conn::~Conn() {
  if (budget_ && reserved_ > 0) budget_->Release(reserved_);
  for (auto& b : queued_) bufferpool::DefaultPool().Put(std::move(b));
  for (auto& b : inflight_) bufferpool::DefaultPool().Put(std::move(b));
}

Conn::Lease& Conn::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = std::move(o.conn_);
    bytes_ = o.bytes_;
    reply_ = o.reply_;
  }
  return *this;
}

void Conn::Lease::Release() {
  if (auto c = std::move(conn_)) c->Released(bytes_, reply_);
  conn_ = nullptr;
}

void Conn::Start(OnFrame on_frame, OnEnd on_end, OnWriteError on_write_error, Limits limits) {
  {
    std::lock_guard lock(mu_);
    limits_ = std::move(limits);
    window_ = limits_.requests_while_unread;
  }
  asio::dispatch(
      strand_, [self = shared_from_this(), on_frame = std::move(on_frame),
                on_end = std::move(on_end), on_write_error = std::move(on_write_error)]() mutable {
        self->started_ = true;
        if (self->torn_down_) {  // closed before it started
          self->reading_ended_ = true;
          if (on_end) on_end(ErrClosed);
          OnClosed closed;
          {
            std::lock_guard lock(self->mu_);
            closed = std::move(self->limits_.on_closed);
            self->limits_.on_closed = nullptr;
          }
          if (closed) closed();
          return;
        }
        {
          std::lock_guard lock(self->mu_);
          self->admission_ = self->limits_.admission;
          self->budget_ = self->limits_.frame_budget;
          self->frame_timeout_ = self->limits_.frame_read_timeout;
          self->window_on_ = self->limits_.requests_while_unread > 0;
          self->answers_ = self->limits_.answers;
        }
        self->on_frame_ = std::move(on_frame);
        self->on_end_ = std::move(on_end);
        self->on_write_error_ = std::move(on_write_error);
        self->Dispatch();
      });
}

Conn::Lease Conn::Take(size_t bytes, bool reply) {
  std::lock_guard lock(mu_);
  ++leases_;
  leased_bytes_ += bytes;
  if (reply) ++reply_leases_;
  return Lease(shared_from_this(), bytes, reply);
}

void Conn::Released(size_t bytes, bool reply) {
  bool resume = false, last = false;
  {
    std::lock_guard lock(mu_);
    --leases_;
    leased_bytes_ -= bytes;
    if (reply) --reply_leases_;
    resume = read_paused_ && !OverLimitsLocked();
    last = leases_ == 0 && limits_.linger;
  }
  if (resume || last) {
    asio::defer(strand_, [self = shared_from_this(), resume, last] {
      if (resume) self->Resume();
      if (last) self->MaybeLinger();
    });
  }
}

bool Conn::OverLimitsLocked() const {
  const Limits& l = limits_;
  return (l.max_queued_bytes > 0 && queued_bytes_ >= l.max_queued_bytes) ||
         (l.max_leases > 0 && leases_ >= l.max_leases) ||
         (window_held_flag_ && reply_leases_ >= window_) ||
         (l.max_leased_bytes > 0 && leased_bytes_ > l.max_leased_bytes);
}

void Conn::ReadMore() {
  auto room = reader_.Prepare(16 * 1024);
  read_buffer_bytes_.store(reader_.Capacity(), std::memory_order_relaxed);
  read_pending_ = true;
  socket_.async_read_some(
      asio::buffer(room.data(), room.size()),
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                               size_t n) { self->OnRead(ec, n); }));
}

void Conn::OnRead(boost::system::error_code ec, size_t n) {
  read_pending_ = false;
  if (torn_down_) return;
  if (draining_) {  // what still comes is dropped
    DropReader();
    if (ec || n >= drain_budget_) {
      Teardown();
      return;
    }
    drain_budget_ -= n;
    Drain();
    return;
  }
  if (reading_ended_) {
    DropReader();
    return;
  }
  if (ec == asio::error::operation_aborted && shutdown_read_) {
    Dispatch();  // the read was cancelled by Shutdown: take what arrived
    return;
  }
  if (ec) {
    if (ec == asio::error::operation_aborted) {
      EndReading(ErrClosed);
    } else if (ec == asio::error::eof) {
      EndReading(reader_.End(morvex::tcp::ErrEndOfStream));
    } else {
      EndReading(reader_.End(errors::New(ec.message())));
    }
    return;
  }
  reader_.Commit(n);
  Dispatch();
}

// Hands out the frames already read, then reads on; stops while over the
// limits (Resume continues) or while a frame waits for the admission
// (Admitted continues).
void Conn::Dispatch() {
  if (dispatch_queued_) return;  // the queued turn goes on
  size_t delivered = 0;
  for (;;) {
    if (held_ || budget_wait_) return;
    Message msg;
    errors::Error err;
    if (window_held_) {
      {
        std::lock_guard lock(mu_);
        if (reply_leases_ >= window_) {
          read_paused_ = true;
          return;
        }
        window_held_flag_ = false;
      }
      msg = std::move(*window_held_);
      window_held_.reset();
      if (!Deliver(msg)) return;
      if (++delivered == kFramesPerTurn) {
        DispatchLater();
        return;
      }
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (OverLimitsLocked()) {
        read_paused_ = true;
        frame_deadline_ = std::chrono::steady_clock::time_point::max();
        return;
      }
    }
    auto st = reader_.Next(msg, err);
    if (st == morvex::tcp::FrameReader::kFrame) {
      FrameDone();
      if (window_on_ && (!answers_ || answers_(msg))) {
        std::lock_guard lock(mu_);
        if (reply_leases_ >= window_) {  // this frame waits for the window
          window_held_ = std::move(msg);
          window_held_flag_ = read_paused_ = true;
          frame_deadline_ = std::chrono::steady_clock::time_point::max();
          return;
        }
      }
      if (!Deliver(msg)) return;
      if (++delivered == kFramesPerTurn) {
        DispatchLater();
        return;
      }
      continue;
    }
    if (st == morvex::tcp::FrameReader::kError) {
      EndReading(err);
      return;
    }
    if (shutdown_read_) {
      boost::system::error_code ec;
      if (socket_.available(ec) == 0 || ec) {
        EndReading(ErrClosed);
        return;
      }
    }
    if (!ReserveFrame()) return;  // BudgetGranted reads on
    StartFrameClock();
    ReadMore();
    return;
  }
}

// Strand. After kFramesPerTurn frames handed out in one go: the rest wait
// behind the loop's other handlers (other connections' frames, ready
// tasks, sockets), so that one connection's burst read at once does not
// hold the loop for hundreds of frames' start-up.
void Conn::DispatchLater() {
  dispatch_queued_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->dispatch_queued_ = false;
    if (!self->reading_ended_ && !self->torn_down_) self->Dispatch();
  });
}

// Strand. Whether the frame being read may be read on: small frames need
// no reservation, large ones wait for the budget.
bool Conn::ReserveFrame() {
  if (!budget_ || reserved_ > 0) return true;
  size_t want = reader_.Announced();
  if (want <= morvex::tcp::kKeptReadBuffer) return true;
  if (budget_->Reserve(want, shared_from_this())) {
    reserved_ = want;
    return true;
  }
  budget_wait_ = true;
  frame_deadline_ = std::chrono::steady_clock::time_point::max();
  std::lock_guard lock(mu_);
  budget_paused_ = true;
  return false;
}

void Conn::BudgetGranted(size_t bytes) {
  asio::defer(strand_, [self = shared_from_this(), bytes] {
    self->budget_wait_ = false;
    {
      std::lock_guard lock(self->mu_);
      self->budget_paused_ = false;
    }
    if (self->reading_ended_ || self->torn_down_ || self->reserved_ > 0) {
      self->budget_->Release(bytes);
      return;
    }
    self->reserved_ = bytes;
    self->Dispatch();
  });
}

// Strand. A whole frame came out of the reader: its clock stops, and a
// reserved frame's buffer and reservation go back.
void Conn::FrameDone() {
  frame_deadline_ = std::chrono::steady_clock::time_point::max();
  if (reserved_ == 0) return;
  (void)reader_.Prepare(0);  // back to the kept size
  read_buffer_bytes_.store(reader_.Capacity(), std::memory_order_relaxed);
  budget_->Release(reserved_);
  reserved_ = 0;
}

// Strand. Frees the reader (and its reservation) once no read uses it.
void Conn::DropReader() {
  if (read_pending_) return;
  reader_ = morvex::tcp::FrameReader();
  read_buffer_bytes_.store(0, std::memory_order_relaxed);
  if (reserved_ > 0) {
    budget_->Release(reserved_);
    reserved_ = 0;
  }
}

// Strand. Starts the clock of a frame begun and not whole, unless it runs.
void Conn::StartFrameClock() {
  using Clock = std::chrono::steady_clock;
  if (frame_timeout_.count() <= 0 || reader_.Buffered() == 0 ||
      frame_deadline_ != Clock::time_point::max())
    return;
  frame_deadline_ = Clock::now() + frame_timeout_;
  if (frame_timer_armed_) return;  // it fires earlier and re-arms
  frame_timer_armed_ = true;
  frame_timer_.expires_at(frame_deadline_);
  frame_timer_.async_wait(asio::bind_executor(
      strand_,
      [self = shared_from_this()](boost::system::error_code ec) { self->OnFrameClock(ec); }));
}

// One timer serves every frame of the connection: a frame done or paused
// only moves the deadline, so frames that span reads cost no timer
// operations of their own.
void Conn::OnFrameClock(boost::system::error_code ec) {
  using Clock = std::chrono::steady_clock;
  frame_timer_armed_ = false;
  if (ec || torn_down_ || reading_ended_ || frame_deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= frame_deadline_) {
    EndReading(ErrFrameTimeout);
    return;
  }
  frame_timer_armed_ = true;
  frame_timer_.expires_at(frame_deadline_);
  frame_timer_.async_wait(asio::bind_executor(
      strand_,
      [self = shared_from_this()](boost::system::error_code ec) { self->OnFrameClock(ec); }));
}

// Strand. Hands `msg` out, or keeps it for the admission (false); false
// too when reading ended meanwhile.
bool Conn::Deliver(Message& msg) {
  if (admission_ && !admission_->Admit(shared_from_this())) {
    held_ = std::move(msg);
    std::lock_guard lock(mu_);
    admit_wait_ = true;
    return false;
  }
  on_frame_(msg);
  return !reading_ended_;
}

void Conn::Admitted() {
  asio::defer(strand_, [self = shared_from_this()] { self->DeliverHeld(); });
}

void Conn::DeliverHeld() {
  {
    std::lock_guard lock(mu_);
    admit_wait_ = false;
  }
  if (!held_ || reading_ended_ || !on_frame_) {
    held_.reset();
    admission_->Release();  // the slot is not needed any more
    return;
  }
  Message msg = std::move(*held_);
  held_.reset();
  on_frame_(msg);
  if (!reading_ended_) Dispatch();
}

void Conn::Resume() {
  {
    std::lock_guard lock(mu_);
    if (!read_paused_ || OverLimitsLocked()) return;
    read_paused_ = false;
  }
  if (!reading_ended_) Dispatch();
}

void Conn::EndReading(const errors::Error& why) {
  if (reading_ended_) return;
  reading_ended_ = true;
  on_frame_ = nullptr;
  held_.reset();  // a slot handed to it later goes back (DeliverHeld)
  window_held_.reset();
  {
    std::lock_guard lock(mu_);
    window_held_flag_ = false;
  }
  frame_deadline_ = std::chrono::steady_clock::time_point::max();
  if (budget_wait_) {
    budget_wait_ = false;
    budget_->Cancel(this);  // a grant already on its way is given back
    std::lock_guard lock(mu_);
    budget_paused_ = false;
  }
  DropReader();
  bool linger = false;
  {
    std::lock_guard lock(mu_);
    linger = limits_.linger || shutdown_;
    if (!linger) closed_ = aborted_ = true;
  }
  if (!linger) {  // owners without lingering see the connection closed in OnEnd
    room_.notify_all();
    boost::system::error_code ec;
    socket_.shutdown(Tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  if (auto end = std::move(on_end_)) end(why);
  on_end_ = nullptr;
  if (linger) {
    MaybeLinger();
  } else {
    Teardown();
  }
}

void Conn::MaybeLinger() {
  if (lingering_ || torn_down_ || !reading_ended_) return;
  {
    std::lock_guard lock(mu_);
    if (!shutdown_ && leases_ > 0) return;
    closed_ = true;
  }
  room_.notify_all();
  lingering_ = true;
  LingerStep();
}

// Once everything queued is written: shut the write side and drop what the
// peer still sends, for a bounded time and amount, then close.
void Conn::LingerStep() {
  if (draining_ || torn_down_) return;
  {
    std::lock_guard lock(mu_);
    if (writing_ || !queued_.empty()) return;  // WriteMore comes back here
  }
  draining_ = true;
  boost::system::error_code ec;
  socket_.shutdown(Tcp::socket::shutdown_send, ec);
  drain_budget_ = kLingerBytes;
  linger_timer_.expires_after(kLingerTime);
  linger_timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code tec) {
        if (!tec) self->Teardown();
      }));
  Drain();
}

void Conn::Drain() {
  if (read_pending_) return;  // its completion goes on draining
  constexpr size_t kChunk = 16 << 10;
  if (!drain_buf_) drain_buf_ = std::make_unique<char[]>(kChunk);
  read_pending_ = true;
  socket_.async_read_some(
      asio::buffer(drain_buf_.get(), kChunk),
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                               size_t n) { self->OnRead(ec, n); }));
}

void Conn::Teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  {
    std::lock_guard lock(mu_);
    closed_ = aborted_ = dead_ = true;
  }
  room_.notify_all();
  stall_timer_.cancel();
  linger_timer_.cancel();
  frame_timer_.cancel();
  if (budget_wait_) {
    budget_wait_ = false;
    budget_->Cancel(this);
  }
  boost::system::error_code ec;
  socket_.shutdown(Tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // The socket is gone: a read still pending ends at once, so the reader's
  // memory goes with the connection; its reservation goes now.
  if (reserved_ > 0) {
    budget_->Release(reserved_);
    reserved_ = 0;
  }
  if (started_ && !reading_ended_) {
    reading_ended_ = true;
    on_frame_ = nullptr;
    if (auto end = std::move(on_end_)) end(ErrClosed);
  }
  on_end_ = nullptr;
  // The callbacks may hold the owner of this connection; let go of them.
  on_write_error_ = nullptr;
  if (!started_) return;  // Start reports the end
  OnClosed closed;
  {
    std::lock_guard lock(mu_);
    closed = std::move(limits_.on_closed);
    limits_.on_closed = nullptr;
  }
  if (closed) closed();
}

bool Conn::Send(std::unique_ptr<bufferpool::Buffer> frames) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    bufferpool::DefaultPool().Put(std::move(frames));
    return false;
  }
  QueueLocked(lock, std::move(frames));
  return true;
}

Conn::Queued Conn::SendBounded(std::unique_ptr<bufferpool::Buffer>& frames, size_t max_frames,
                               size_t max_bytes, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto room = [&] {
    return queued_.size() + writing_count_ < max_frames &&
           (queued_bytes_ == 0 || queued_bytes_ + frames->size() <= max_bytes);
  };
  if (!closed_ && !room()) {
    // Counted only when it may wait: a Go (past deadline) never does.
    const bool waits = deadline > std::chrono::steady_clock::now();
    room_waiters_ += waits;
    room_.WaitUntil(lock, deadline, [&] { return closed_ || room(); });
    room_waiters_ -= waits;
  }
  if (closed_) return Queued::kClosed;
  if (!room()) return Queued::kFull;
  QueueLocked(lock, std::move(frames));
  return Queued::kYes;
}

void Conn::QueueLocked(std::unique_lock<std::mutex>& lock,
                       std::unique_ptr<bufferpool::Buffer> frames) {
  bool kick = false, arm = false;
  uint64_t gen = 0;
  queued_bytes_ += frames->size();
  queued_.push_back(std::move(frames));
  if (!writing_) writing_ = kick = true;
  if (limits_.max_queued_bytes > 0 && limits_.stall_timeout.count() > 0 && !over_queue_ &&
      queued_bytes_ > limits_.max_queued_bytes) {
    over_queue_ = arm = true;
    gen = ++stall_gen_;
  }
  lock.unlock();
  // defer, not post: on an event-loop thread (a reply written by a task)
  // the write runs on this thread after the current step instead of waking
  // another thread; elsewhere it is a plain post.
  if (kick) asio::defer(strand_, [self = shared_from_this()] { self->WriteMore(); });
  if (arm) asio::post(strand_, [self = shared_from_this(), gen] { self->ArmStall(gen); });
}

size_t Conn::UnsentBytes() const {
  return QueuedBytes();
}

size_t Conn::RoomWaiters() const {
  std::lock_guard lock(mu_);
  return room_waiters_;
}

void Conn::ArmStall(uint64_t gen) {
  if (torn_down_) return;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mu_);
    if (gen != stall_gen_ || !over_queue_) return;
    timeout = limits_.stall_timeout;
  }
  stall_timer_.expires_after(timeout);
  stall_timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), gen](boost::system::error_code ec) {
        if (ec || self->torn_down_) return;
        {
          std::lock_guard lock(self->mu_);
          if (gen != self->stall_gen_ || !self->over_queue_) return;
        }
        if (self->on_write_error_) self->on_write_error_(ErrWriteStalled);
        self->Close();
      }));
}

// Strand. Writes what is queued without waiting: as much as the socket
// takes now, then waits until it takes more (OnWritable).
void Conn::WriteMore() {
  for (;;) {
    if (torn_down_) {
      std::lock_guard lock(mu_);
      writing_ = false;
      return;
    }
    if (inflight_.empty()) {
      bool idle = false;
      {
        std::lock_guard lock(mu_);
        if (queued_.empty() || aborted_) {
          writing_ = false;
          idle = true;
        } else {
          inflight_.swap(queued_);
          writing_count_ = inflight_.size();
        }
      }
      if (idle) {
        room_.notify_all();
        if (lingering_) LingerStep();
        return;
      }
      write_off_ = 0;
      batch_blocked_ = false;
    }
    // At most 64 buffers per call, as the kernel's gather limit and Asio's.
    std::array<asio::const_buffer, 64> bufs;
    size_t nbufs = 0, total = 0, skip = write_off_;
    for (auto& b : inflight_) {
      if (skip >= b->size()) {
        skip -= b->size();
        continue;
      }
      if (nbufs == bufs.size()) {
        total = SIZE_MAX;  // more after these
        break;
      }
      bufs[nbufs++] = asio::const_buffer(b->data() + skip, b->size() - skip);
      total += b->size() - skip;
      skip = 0;
    }
    boost::system::error_code ec;
    size_t n = socket_.write_some(std::span(bufs.data(), nbufs), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The peer is not keeping up: new work shrinks to the window's floor.
      batch_blocked_ = true;
      {
        std::lock_guard lock(mu_);
        window_ = limits_.requests_while_unread;
      }
      socket_.async_wait(Tcp::socket::wait_write,
                         asio::bind_executor(strand_, [self = shared_from_this()](
                                                          boost::system::error_code wec) {
                           self->OnWritable(wec);
                         }));
      return;
    }
    if (ec) {
      WriteFailed(ec);
      return;
    }
    write_off_ += n;
    if (n < total) continue;
    BatchWritten();
  }
}

void Conn::OnWritable(boost::system::error_code ec) {
  if (ec && ec != asio::error::operation_aborted) {
    WriteFailed(ec);
    return;
  }
  // Cancelled by Shutdown's cancel of the pending read: write on.
  WriteMore();
}

// Strand. Every buffer of inflight_ is written.
void Conn::BatchWritten() {
  size_t written = 0, frames = inflight_.size();
  for (auto& b : inflight_) {
    written += b->size();
    bufferpool::DefaultPool().Put(std::move(b));
  }
  inflight_.clear();
  write_off_ = 0;
  bool resume = false, drained = false;
  {
    std::lock_guard lock(mu_);
    queued_bytes_ -= written;
    writing_count_ = 0;
    if (!batch_blocked_ && limits_.requests_while_unread > 0) {
      size_t cap = limits_.max_leases > 0 ? limits_.max_leases : SIZE_MAX;
      window_ = std::min(cap, window_ + frames);
    }
    if (over_queue_ && queued_bytes_ <= limits_.max_queued_bytes) {
      over_queue_ = false;
      ++stall_gen_;
      drained = true;
    }
    resume = read_paused_ && !OverLimitsLocked();
  }
  batch_blocked_ = false;
  room_.notify_all();
  if (drained) stall_timer_.cancel();
  if (resume) Resume();
}

void Conn::WriteFailed(const boost::system::error_code& ec) {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    write_failed_ = true;
    closed = aborted_;
  }
  room_.notify_all();
  if (on_write_error_ && !closed) on_write_error_(errors::New(ec.message()));
  Close();
}

bool Conn::WaitRoom(size_t max, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return room_.WaitUntil(lock, deadline, [&] {
    return closed_ || queued_.size() + writing_count_ < max;
  }) && !closed_;
}

bool Conn::WaitWritten(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto gone = [&] { return dead_ || aborted_ || write_failed_; };
  room_.WaitUntil(lock, deadline, [&] { return gone() || (!writing_ && queued_.empty()); });
  return !gone() && !writing_ && queued_.empty();
}

void Conn::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (aborted_ || shutdown_) return;
    // Sends stay open until lingering starts: the frames still handed out
    // are answered.
    shutdown_ = true;
  }
  room_.notify_all();
  asio::post(strand_, [self = shared_from_this()] {
    if (self->torn_down_) return;
    if (!self->started_) {
      self->Teardown();
      return;
    }
    if (!self->reading_ended_) {
      // Whole frames that already arrived are handed out first, so a peer
      // whose request was in the socket still gets its answer.
      if (self->read_pending_) {
        // A read done and not yet handled may hold them too: the cancel
        // leaves its bytes, and OnRead ends reading once none are left.
        self->shutdown_read_ = true;
        boost::system::error_code ec;
        self->socket_.cancel(ec);
      } else if (self->dispatch_queued_) {
        self->shutdown_read_ = true;  // the queued turn hands out the rest
      } else {
        self->EndReading(ErrClosed);  // lingers: shutdown_ is set
      }
    } else {
      self->MaybeLinger();
    }
  });
}

void Conn::Close() {
  {
    std::lock_guard lock(mu_);
    if (aborted_) return;
    closed_ = aborted_ = true;
  }
  room_.notify_all();
  asio::post(strand_, [self = shared_from_this()] { self->Teardown(); });
}

bool Conn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Conn::QueuedBytes() const {
  std::lock_guard lock(mu_);
  return queued_bytes_;
}

size_t Conn::QueuedFrames() const {
  std::lock_guard lock(mu_);
  return queued_.size() + writing_count_;
}

size_t Conn::LeasedBytes() const {
  std::lock_guard lock(mu_);
  return leased_bytes_;
}

bool Conn::ReadPaused() const {
  std::lock_guard lock(mu_);
  return read_paused_ || admit_wait_ || budget_paused_;
}

errors::Result<std::shared_ptr<Conn>> Conn::Dial(asio::io_context& io, const std::string& addr,
                                                 std::chrono::steady_clock::time_point deadline) {
  // The dial ends by `deadline` on its own, so the wait needs no bound.
  sharesrv::task::Completion<errors::Result<std::shared_ptr<Conn>>> dialled;
  DialAsync(io, addr, deadline, dialled.Handler());
  return std::get<0>(dialled.Wait());
}

void Conn::DialAsync(asio::io_context& io, const std::string& addr,
                     std::chrono::steady_clock::time_point deadline, OnDialed done,
                     size_t send_buffer) {
  auto fail = [&addr](const std::string& why) {
    return errors::Result<std::shared_ptr<Conn>>{nullptr,
                                                 errors::New("dial tcp " + addr + ": " + why)};
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return done(fail("missing port in address"));
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return done(fail("invalid IP address " + host));
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port <= 0 || port > 65535) return done(fail("invalid port"));

  struct State {
    explicit State(asio::io_context& io) : socket(io), timer(io) {}
    Tcp::socket socket;
    asio::steady_timer timer;
    OnDialed done;
    std::string addr;
    bool finished = false;  // strand only

    void Finish(boost::system::error_code ec) {
      finished = true;
      if (ec == asio::error::timed_out) {
        done({nullptr, errors::New("dial tcp " + addr + ": i/o timeout")});
      } else if (ec) {
        done({nullptr, errors::New("dial tcp " + addr + ": " + ec.message())});
      } else {
        done({std::make_shared<Conn>(std::move(socket)), errors::Error{}});
      }
      done = nullptr;
    }
  };
  auto st = std::make_shared<State>(io);
  st->done = std::move(done);
  st->addr = addr;
  auto strand = asio::make_strand(io);
  asio::dispatch(strand, [st, strand, ep = Tcp::endpoint(ip, static_cast<uint16_t>(port)), deadline,
                          send_buffer] {
    if (send_buffer > 0) {
      // Before the connect, so that the kernel never grows it.
      boost::system::error_code ec;
      st->socket.open(ep.protocol(), ec);
      if (!ec) {
        int bytes = static_cast<int>(std::min<size_t>(send_buffer, INT_MAX / 2));
        st->socket.set_option(asio::socket_base::send_buffer_size(bytes), ec);
      }
      if (ec) return st->Finish(ec);
    }
    st->timer.expires_at(deadline);
    st->timer.async_wait(asio::bind_executor(strand, [st](boost::system::error_code ec) {
      if (ec || st->finished) return;
      boost::system::error_code ignored;
      st->socket.close(ignored);
      st->Finish(asio::error::timed_out);
    }));
    st->socket.async_connect(ep, asio::bind_executor(strand, [st](boost::system::error_code ec) {
                               if (st->finished) return;
                               st->timer.cancel();
                               st->Finish(ec);
                             }));
  });
}

}  // namespace morvex::socket
