#pragma once
// One connection to the prop service: a bounded send queue drained by a
// writer on the client's event loop, a reader that decodes frames with the
// connection's own Decoder and hands each message to the handler of its
// id, and the keep-alive after read silence.
//
// Threads: Send may be called from any task or thread; everything else of the
// connection (reads, writes, timers, handlers, the close handler) runs on
// the thread of `io`. Close may be called from any thread, runs once, and
// calls the close handler on `io`'s thread after the connection is closed.
//
// Read deadlines: while no frame is partly received, `interval` of silence
// sends a keep-alive (one outstanding at a time); MaxKeepAliveMisses
// further silent intervals without its echo end the connection. Silence of
// `interval` in the middle of a frame ends the connection too.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libs/errors/error.h"
#include "morvex/util/bufferpool/bufferpool.h"
#include "pkg/task/sync.h"
#include "plinto/prop/codec.h"
#include "plinto/prop/dial.h"
#include "plinto/prop/result.h"

namespace plinto::prop {

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using Handler = std::function<errors::Error(Socket&, Message&)>;
  // `by_owner` is true when the owner closed the socket (no reconnection)
  // and false when the connection was lost.
  using CloseHandler = std::function<void(Socket&, bool by_owner)>;

  Socket(boost::asio::io_context& io, Tcp::socket conn, const Config& config);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Before Run.
  void RegisterHandler(uint16_t id, Handler h) { handlers_[id] = std::move(h); }
  void SetCloseHandle(CloseHandler h) { close_handler_ = std::move(h); }
  void SetHeartbeatInterval(std::chrono::milliseconds d) { interval_ = d; }

  // Starts reading and writing.
  void Run();

  // Encodes the message into a pooled buffer and queues it, waiting for
  // room until `deadline` (a task is suspended meanwhile, a plain thread
  // blocked). Fails with ErrClosed once the socket is closed
  // (also while waiting) and with ErrTimeout when no room came in time.
  errors::Error Send(Message& msg, std::chrono::steady_clock::time_point deadline);

  void Close(bool by_owner = false);
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Round trip of the last echoed keep-alive, in milliseconds.
  uint32_t Delay() const { return delay_.load(std::memory_order_relaxed); }
  std::string RemoteAddr() const { return remote_; }

 private:
  void ReadMore();
  void ArmTimer();
  void OnTimer();
  void OnRead(const boost::system::error_code& ec, size_t n);
  void Dispatch(Message& msg);
  void Heartbeat();
  errors::Error OnEcho(Message& msg);
  void StartWrite();
  errors::Error Enqueue(std::unique_ptr<morvex::bufferpool::Buffer> buf, bool wait,
                        std::chrono::steady_clock::time_point deadline);
  uint32_t SinceStartMs();

  boost::asio::io_context& io_;
  Tcp::socket conn_;
  boost::asio::steady_timer timer_;
  std::string remote_;
  std::unordered_map<uint16_t, Handler> handlers_;
  CloseHandler close_handler_;
  std::chrono::milliseconds interval_;
  size_t capacity_;

  std::atomic<bool> closed_{false};

  // Send queue; guarded by q_mu_, held only for short sections (room_
  // releases it while a sender waits).
  std::mutex q_mu_;
  sharesrv::task::CondVar room_;
  std::deque<std::unique_ptr<morvex::bufferpool::Buffer>> queue_;
  bool writing_ = false;
  bool q_closed_ = false;

  // Loop-thread state.
  std::unique_ptr<morvex::bufferpool::Buffer> current_;
  Decoder decoder_;
  std::string rbuf_;
  std::array<char, 65536> chunk_{};
  uint64_t timer_gen_ = 0;
  int misses_ = 0;

  // Keep-alive state.
  Message hb_msg_;
  int64_t start_ms_ = 0;
  std::atomic<bool> sent_{false};
  std::atomic<uint32_t> delay_{0};
};

}  // namespace plinto::prop
