#pragma once
// One TCP connection of the framework on an Asio event loop. Reading and
// writing run on the connection's strand, so no I/O thread ever blocks:
// frames read are handed to OnFrame one by one, and frames queued with Send
// (from any thread) are written whole and in order, several per write when
// they queue up. Write buffers come from and go back to the shared buffer
// pool. At most 16 frames are handed out per turn; the rest of a read wait
// behind the loop's other handlers, so that a peer's burst read at once
// does not hold the loop (and other connections' requests) for all of it.
//
//   auto conn = std::make_shared<Conn>(std::move(socket));
//   conn->Start([](Message& m) {...}, [](const errors::Error& why) {...});
//   conn->Send(std::move(frame));
//   conn->Close();
//
// OnEnd runs once, on the strand, when reading stops: ErrEndOfStream when
// the peer closed cleanly at a frame boundary, ErrClosed after Close or
// Shutdown, else the frame or read failure. A failed write closes the
// connection.
//
// Push-back. Work started from a frame may hold a Lease on the connection
// (Take). Reading pauses, leaving the peer waiting in TCP, while at least
// Limits::max_queued_bytes wait to be written or while the leases reach
// max_leases or exceed max_leased_bytes; it resumes on its own once they
// drain. A write queue that stays above max_queued_bytes for stall_timeout
// closes the connection (ErrWriteStalled to OnWriteError).
//
// Replies larger than their requests. With Limits::requests_while_unread
// set, a frame whose work will send a reply (Limits::answers) is handed out
// only while the leases taken for such work (Take's `reply`) are fewer than
// a window; otherwise it is held and reading pauses. The window starts at
// requests_while_unread, grows by one for each frame written without the
// socket refusing bytes (the peer reads), and falls back to it whenever the
// socket refuses bytes (the peer does not read). So a peer that does not read has at most
// requests_while_unread replies in the making once its socket is full, and
// the queue stays within max_queued_bytes plus those replies plus the
// replies of work started while it still read (the window reached then).
// Frames are written without waiting: as much as the socket takes at once,
// then the writer waits for it to take more.
//
// Frames being read. With Limits::frame_budget, a frame longer than
// tcp::kKeptReadBuffer reserves its announced length from the budget when
// its first 8 bytes are in, before the rest is read; the connection reads
// nothing more until the reservation is granted, and gives it back once the
// frame is whole. With Limits::frame_read_timeout, reading ends with
// ErrFrameTimeout when a frame is not whole within that time from its first
// byte; time in which the connection itself held reading back (its bounds,
// the admission, the budget) is not counted: the clock starts again when
// reading resumes.
//
// Shared admission. Limits::admission, when set, is asked before each frame
// is handed out; a refusal keeps that one frame on the connection and pauses
// reading until the admission hands the connection a slot (Admitted). Frames
// handed out this way hold a slot each, which their work gives back with
// Admission::Release.
//
// End of a connection. Without Limits::linger the socket closes as soon as
// reading ends and frames not yet written are dropped. With it, the end of
// reading only ends reading: once the last lease is gone the connection
// writes what is queued, shuts its write side, reads and drops what the peer
// still sends for up to kLingerTime (at most kLingerBytes), and closes, so the
// kernel does not reset the connection and lose the frames just written.
// Shutdown does the same, after handing out the whole frames that had
// already arrived in the socket; Close drops everything.

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/errors/error.h"
#include "morvex/protocol/tcp/frame.h"
#include "morvex/protocol/tcp/message.h"
#include "morvex/transport/socket/frame_budget.h"
#include "morvex/util/bufferpool/bufferpool.h"
#include "pkg/task/sync.h"

namespace morvex::socket {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

inline constexpr errors::Node kClosed{"use of closed network connection"};
inline constinit const errors::Error ErrClosed{&kClosed};
inline constexpr errors::Node kWriteStalled{"the peer did not read its replies in time"};
inline constinit const errors::Error ErrWriteStalled{&kWriteStalled};
inline constexpr errors::Node kFrameTimeout{"frame not read in time"};
inline constinit const errors::Error ErrFrameTimeout{&kFrameTimeout};

// How long and how much a lingering close reads and drops before closing.
inline constexpr std::chrono::milliseconds kLingerTime{1000};
inline constexpr size_t kLingerBytes = 4 << 20;

class Conn;

// A cap on the frames handed out and not yet finished, shared by several
// connections (a server's request tasks in flight).
class Admission {
 public:
  virtual ~Admission() = default;
  // True takes a slot for the frame about to be handed out. False queues
  // `conn`, which then reads nothing until the admission calls its
  // Admitted() with a slot taken for it. On the connection's strand.
  virtual bool Admit(const std::shared_ptr<Conn>& conn) = 0;
  // Gives one slot back (or hands it to the next queued connection). Any
  // thread.
  virtual void Release() = 0;
};

// Bounds and end of one connection (see above); zero means no bound.
struct ConnLimits {
  size_t max_queued_bytes = 0;  // bytes sent and not yet written
  size_t max_leases = 0;
  size_t max_leased_bytes = 0;
  std::chrono::milliseconds stall_timeout{0};
  size_t requests_while_unread = 0;  // the reply window's floor; 0: no window
  // Whether a frame's work sends a reply that may exceed the frame, and so
  // waits for the reply window; null: every frame does.
  std::function<bool(const Message&)> answers;
  FrameBudget* frame_budget = nullptr;  // null: frames are read at once; must outlive
  std::chrono::milliseconds frame_read_timeout{0};
  bool linger = false;
  std::function<void()> on_closed;       // once, on the strand, after the socket closed
  std::shared_ptr<Admission> admission;  // null: frames are handed out at once
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using OnFrame = std::function<void(Message&)>;
  using OnEnd = std::function<void(const errors::Error&)>;
  using OnWriteError = std::function<void(const errors::Error&)>;
  using OnClosed = std::function<void()>;

  using Limits = ConnLimits;

  // A share of the connection held by work started from a frame. Movable;
  // destroying it (on any thread) gives the share back.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept
        : conn_(std::move(o.conn_)), bytes_(o.bytes_), reply_(o.reply_) {}
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { Release(); }
    Conn& conn() const { return *conn_; }
    void Release();

   private:
    friend class Conn;
    Lease(std::shared_ptr<Conn> c, size_t bytes, bool reply)
        : conn_(std::move(c)), bytes_(bytes), reply_(reply) {}
    std::shared_ptr<Conn> conn_;
    size_t bytes_ = 0;
    bool reply_ = false;
  };

  explicit Conn(Tcp::socket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts reading. Call once; callbacks run on the strand.
  void Start(OnFrame on_frame, OnEnd on_end, OnWriteError on_write_error = {}, Limits limits = {});

  // Queues one or more whole frames. False (and nothing queued) once the
  // connection is closing.
  bool Send(std::unique_ptr<bufferpool::Buffer> frames);

  // The waits below suspend a calling task and block a plain thread; the
  // strand only wakes them, so none may be called from a plain handler on
  // this connection's event loop.

  // Waits until fewer than `max` buffers wait to be written, the connection
  // closes (false) or `deadline` passes (false).
  bool WaitRoom(size_t max, std::chrono::steady_clock::time_point deadline);
  // Waits until everything sent has been written (true), or the socket is
  // gone or `deadline` passes (false).
  bool WaitWritten(std::chrono::steady_clock::time_point deadline);

  // Queues like Send, but only within a bound: fewer than `max_frames`
  // buffers and at most `max_bytes` bytes (this buffer's included) waiting to
  // be written; a buffer alone in an empty queue always fits. Waits for that
  // room until `deadline` (a past one: not at all). kFull and kClosed leave
  // `frames` with the caller.
  enum class Queued { kYes, kFull, kClosed };
  Queued SendBounded(std::unique_ptr<bufferpool::Buffer>& frames, size_t max_frames,
                     size_t max_bytes, std::chrono::steady_clock::time_point deadline = {});
  // Bytes queued or being written, not yet written whole.
  size_t UnsentBytes() const;
  // Callers of SendBounded waiting for room now.
  size_t RoomWaiters() const;

  // Counts `bytes` against the limits until the lease is destroyed, and
  // the work against the reply window when it will send a `reply`. Any
  // thread.
  Lease Take(size_t bytes, bool reply = true);

  // Called by the frame budget with `bytes` reserved for this connection:
  // reads on (or gives them back when reading ended meanwhile). Any thread.
  void BudgetGranted(size_t bytes);

  // Called by the admission with a slot taken for this connection: hands
  // out the frame it held back and reads on (or gives the slot back when
  // reading ended meanwhile). Any thread.
  void Admitted();

  // Stops reading and closes the lingering way (see above). Any thread.
  void Shutdown();
  // Closes the socket; reading ends with ErrClosed and frames not yet
  // written are dropped. Safe from any thread and more than once.
  void Close();
  // True once no more frames are accepted (Close, Shutdown, end of reading).
  bool Closed() const;

  // Load, for limits, tests and benchmarks. Any thread.
  size_t QueuedBytes() const;   // sent and not yet written
  size_t QueuedFrames() const;  // buffers sent and not yet written
  size_t LeasedBytes() const;
  bool ReadPaused() const;
  size_t ReadBufferBytes() const { return read_buffer_bytes_.load(std::memory_order_relaxed); }

  // "ip:port" of each end, fixed at construction.
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }

  // Dials `addr` ("ip:port") on `io`, giving up at `deadline`. Suspends a
  // calling task; on a plain thread it blocks, so never call it there from
  // a handler of `io`.
  static errors::Result<std::shared_ptr<Conn>> Dial(asio::io_context& io, const std::string& addr,
                                                    std::chrono::steady_clock::time_point deadline);
  // The same without waiting: `done` runs once with the result, on an I/O
  // thread of `io` (or at once, on the calling thread, for a malformed
  // address). A `send_buffer` above zero is set as the socket's SO_SNDBUF
  // before it connects (the kernel then no longer grows it).
  using OnDialed = std::function<void(errors::Result<std::shared_ptr<Conn>>)>;
  static void DialAsync(asio::io_context& io, const std::string& addr,
                        std::chrono::steady_clock::time_point deadline, OnDialed done,
                        size_t send_buffer = 0);

 private:
  void ReadMore();
  void OnRead(boost::system::error_code ec, size_t n);
  bool ReserveFrame();
  void FrameDone();
  void DropReader();
  void StartFrameClock();
  void OnFrameClock(boost::system::error_code ec);
  void OnWritable(boost::system::error_code ec);
  void BatchWritten();
  void WriteFailed(const boost::system::error_code& ec);
  void Dispatch();
  void DispatchLater();
  bool Deliver(Message& msg);
  void Resume();
  void DeliverHeld();
  bool OverLimitsLocked() const;
  void EndReading(const errors::Error& why);
  void MaybeLinger();
  void LingerStep();
  void Drain();
  void Teardown();
  void WriteMore();
  void Released(size_t bytes, bool reply);
  void ArmStall(uint64_t gen);
  // Appends `frames` under `lock`, then releases it and starts the writer
  // (and the stall timer) when needed.
  void QueueLocked(std::unique_lock<std::mutex>& lock, std::unique_ptr<bufferpool::Buffer> frames);

  Tcp::socket socket_;
  asio::strand<Tcp::socket::executor_type> strand_;
  std::string remote_, local_;
  Limits limits_;
  morvex::tcp::FrameReader reader_;
  std::atomic<size_t> read_buffer_bytes_{0};
  OnFrame on_frame_;
  OnEnd on_end_;
  OnWriteError on_write_error_;
  // strand only
  bool started_ = false;
  bool read_pending_ = false;
  bool reading_ended_ = false;
  bool lingering_ = false;
  bool draining_ = false;
  bool torn_down_ = false;
  bool dispatch_queued_ = false;  // a DispatchLater turn is queued
  size_t drain_budget_ = 0;
  std::unique_ptr<char[]> drain_buf_;
  asio::steady_timer stall_timer_;
  asio::steady_timer linger_timer_;
  std::vector<std::unique_ptr<bufferpool::Buffer>> inflight_;
  std::optional<Message> held_;         // read, waiting for the admission
  std::optional<Message> window_held_;  // read, waiting for the reply window
  bool window_on_ = false;
  std::function<bool(const Message&)> answers_;
  std::shared_ptr<Admission> admission_;
  FrameBudget* budget_ = nullptr;
  size_t reserved_ = 0;  // from budget_ for the frame being read
  bool budget_wait_ = false;
  bool shutdown_read_ = false;  // hand out what arrived, then end reading
  std::chrono::milliseconds frame_timeout_{0};
  asio::steady_timer frame_timer_;
  bool frame_timer_armed_ = false;
  std::chrono::steady_clock::time_point frame_deadline_ = std::chrono::steady_clock::time_point::max();
  size_t write_off_ = 0;        // bytes of inflight_ written
  bool batch_blocked_ = false;  // the socket refused bytes of inflight_

  // Wakes the waits for room and for the queue to drain. The strand only
  // notifies it (notify_all, as for a std::condition_variable), never waits.
  struct RoomSignal : sharesrv::task::CondVar {
    void notify_all() { NotifyAll(); }
  };

  mutable std::mutex mu_;
  RoomSignal room_;
  std::vector<std::unique_ptr<bufferpool::Buffer>> queued_;  // guarded by mu_
  size_t queued_bytes_ = 0;    // queued_ and inflight_; guarded by mu_
  size_t room_waiters_ = 0;    // in SendBounded's wait; guarded by mu_
  size_t writing_count_ = 0;   // guarded by mu_
  bool writing_ = false;       // guarded by mu_
  bool closed_ = false;        // no more Send; guarded by mu_
  bool aborted_ = false;       // Close: write nothing more; guarded by mu_
  bool dead_ = false;          // socket closed; guarded by mu_
  bool write_failed_ = false;  // guarded by mu_
  bool shutdown_ = false;      // Shutdown asked; guarded by mu_
  bool read_paused_ = false;   // guarded by mu_
  bool admit_wait_ = false;    // a frame waits for the admission; guarded by mu_
  bool budget_paused_ = false;  // a frame waits for the budget; guarded by mu_
  size_t reply_leases_ = 0;     // leases whose work sends a reply; guarded by mu_
  size_t window_ = 0;           // reply leases allowed; guarded by mu_
  bool window_held_flag_ = false;  // window_held_ is set; guarded by mu_
  size_t leases_ = 0;          // guarded by mu_
  size_t leased_bytes_ = 0;    // guarded by mu_
  bool over_queue_ = false;    // queued_bytes_ above the limit; guarded by mu_
  uint64_t stall_gen_ = 0;     // guarded by mu_
};

// "ip:port" of an endpoint.
std::string AddrText(const Tcp::endpoint& ep);

}  // namespace morvex::socket
