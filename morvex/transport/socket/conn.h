#pragma once
// One TCP connection of the framework on an Asio event loop. Reading and
// writing run on the connection's strand, so no I/O thread ever blocks:
// frames read are handed to OnFrame one by one, and frames queued with Send
// (from any thread) are written whole and in order, several per write when
// they queue up. Write buffers come from and go back to the shared buffer
// pool.
//
//   auto conn = std::make_shared<Conn>(std::move(socket));
//   conn->Start([](Message& m) {...}, [](const errors::Error& why) {...});
//   conn->Send(std::move(frame));
//   conn->Close();
//
// OnEnd runs once, on the strand, when reading stops: ErrEndOfStream when
// the peer closed cleanly at a frame boundary, ErrClosed after Close, else
// the frame or read failure. A failed write closes the connection.

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/errors/error.h"
#include "morvex/protocol/tcp/frame.h"
#include "morvex/protocol/tcp/message.h"
#include "morvex/util/bufferpool/bufferpool.h"

namespace morvex::socket {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

inline constexpr errors::Node kClosed{"use of closed network connection"};
inline constinit const errors::Error ErrClosed{&kClosed};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using OnFrame = std::function<void(Message&)>;
  using OnEnd = std::function<void(const errors::Error&)>;
  using OnWriteError = std::function<void(const errors::Error&)>;

  explicit Conn(Tcp::socket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts reading. Call once; callbacks run on the strand.
  void Start(OnFrame on_frame, OnEnd on_end, OnWriteError on_write_error = {});

  // Queues one or more whole frames. False (and nothing queued) once the
  // connection is closing.
  bool Send(std::unique_ptr<bufferpool::Buffer> frames);

  // Waits until fewer than `max` buffers wait to be written, the connection
  // closes (false) or `deadline` passes (false).
  bool WaitRoom(size_t max, std::chrono::steady_clock::time_point deadline);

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

  // Closes the socket; reading ends with ErrClosed. Safe from any thread and
  // more than once.
  void Close();
  bool Closed() const;

  // "ip:port" of each end, fixed at construction.
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }

  // Dials `addr` ("ip:port") on `io`, giving up at `deadline`. Waits on the
  // calling thread: never call it on an I/O thread.
  static errors::Result<std::shared_ptr<Conn>> Dial(asio::io_context& io, const std::string& addr,
                                                    std::chrono::steady_clock::time_point deadline);
  // The same without waiting: `done` runs once with the result, on an I/O
  // thread of `io` (or at once, on the calling thread, for a malformed
  // address).
  using OnDialed = std::function<void(errors::Result<std::shared_ptr<Conn>>)>;
  static void DialAsync(asio::io_context& io, const std::string& addr,
                        std::chrono::steady_clock::time_point deadline, OnDialed done);

 private:
  void ReadMore();
  void WriteMore();
  void Finish(const errors::Error& why);

  Tcp::socket socket_;
  asio::strand<Tcp::socket::executor_type> strand_;
  std::string remote_, local_;
  morvex::tcp::FrameReader reader_;
  OnFrame on_frame_;
  OnEnd on_end_;
  OnWriteError on_write_error_;
  bool ended_ = false;  // strand only

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::vector<std::unique_ptr<bufferpool::Buffer>> queued_;    // guarded by mu_
  size_t writing_count_ = 0;                                   // guarded by mu_
  size_t unsent_bytes_ = 0;                                    // guarded by mu_
  bool writing_ = false;                                       // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
  std::vector<std::unique_ptr<bufferpool::Buffer>> inflight_;  // strand only
};

// "ip:port" of an endpoint.
std::string AddrText(const Tcp::endpoint& ep);

}  // namespace morvex::socket
