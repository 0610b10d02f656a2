#pragma once
// One connection to one service instance. Any number of calls share it and
// are matched to their responses by number (1, 2, ... per connection,
// heartbeats included). Frames are encoded on the caller's thread and
// written by the connection's event loop.
//
// The send queue is bounded twice: at most MaxConcurrentRequests frames and
// MaxQueuedBytes bytes wait to be written (one frame larger than that alone
// still goes). Go never waits for room: a full queue is its start error
// (ErrSendQueueFull) and nothing is sent. Call waits for room, at most until
// its deadline (GoExpiry without one; then ErrClientRequestTimeout), failing
// when the connection dies. Its waits suspend a calling task, which may run
// on this connection's own event loop; a plain handler there never waits.
//
// Pending calls end: with their response; at the caller's deadline (Call);
// after GoExpiry when nobody waits with a deadline (Go, heartbeats after
// their interval); or with the connection's final error when it dies, which
// fails every call waiting on it. A pending entry and the closed flag change
// under one lock, so no call can slip in after that sweep and wait forever.

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/errors/error.h"
#include "morvex/call.h"
#include "morvex/codec/proto/body.h"
#include "morvex/context.h"
#include "morvex/state.h"
#include "morvex/transport/socket/conn.h"
#include "pkg/task/task.h"

namespace morvex {

struct ClientOption {
  // Frames waiting to be written per connection. Default (0): 1024.
  size_t MaxConcurrentRequests = 0;
  // Bytes of the frames waiting to be written per connection; a frame larger
  // than this goes when nothing else waits, so a connection holds at most
  // max(MaxQueuedBytes, one frame of at most 16 MiB). Default (0): 4 MiB.
  size_t MaxQueuedBytes = 0;
  bool DisableHeartbeat = false;
  // Between heartbeats; a heartbeat unanswered for this long fails the
  // connection. Default (0): 60 s.
  std::chrono::milliseconds HeartbeatInterval{0};
  // Bound of a dial; it runs in the background, whoever started it and
  // however long that caller waits. Default (0): 3 s.
  std::chrono::milliseconds DialTimeout{0};
  // How long after a dial's start Go may still wait for it: long enough for
  // a peer that answers (loopback, LAN), far shorter than a peer that does
  // not. Later, a dial still running is Go's start error (ErrDialing).
  // Default (0): 100 ms.
  std::chrono::milliseconds GoDialWait{0};
  // Life of a pending entry that no caller's deadline bounds (Go, and Call
  // without a deadline); far longer than any healthy reply. Default (0): 60 s.
  std::chrono::milliseconds GoExpiry{0};
  // The kernel's send buffer (SO_SNDBUF) of each connection, set before it
  // connects. A per-connection memory bound: besides MaxQueuedBytes queued
  // in the process, a peer that stops reading leaves up to twice this in
  // the kernel (its bookkeeping doubles it), and the queue fills, refusing
  // Go, that much sooner. Default (0): the kernel's, which grows it on need
  // up to net.ipv4.tcp_wmem's maximum (4 MiB on Debian 12).
  size_t SendBufferBytes = 0;
  // Event-loop threads of a client. Default (0): 1. Unused with Runtime.
  size_t IOThreads = 0;
  // Runtime whose event loop runs the client's connections instead of
  // threads of its own: a reply then resumes its task on the thread that
  // read it, with no hop between threads. Not owned; it must outlive the
  // client. Default: null, the client's own threads.
  sharesrv::task::Runtime* Runtime = nullptr;

  ClientOption Resolved() const;
};

inline constexpr size_t DefaultMaxConcurrentRequests = 1024;
inline constexpr size_t DefaultMaxQueuedBytes = 4 << 20;
inline constexpr std::chrono::milliseconds DefaultHeartbeatInterval{60000};

// What the send queues of a client's connections did; shared by them, read
// by Client::Stats.
struct SendCounters {
  std::atomic<uint64_t> peak_queued_bytes{0};  // most bytes one connection held
  std::atomic<uint64_t> refused_full{0};       // Go starts refused: queue full
  std::atomic<uint64_t> refused_dialing{0};    // Go starts refused: still dialling
};

class BaseClient : public std::enable_shared_from_this<BaseClient> {
 public:
  // Dials `addr` on `io`, giving up at `deadline`; the dial failure unchanged.
  static errors::Result<std::shared_ptr<BaseClient>> Dial(
      boost::asio::io_context& io, const std::string& addr, const ClientOption& option,
      std::chrono::steady_clock::time_point deadline);
  // Takes over a dialled connection and starts its tasks.
  static std::shared_ptr<BaseClient> Open(boost::asio::io_context& io,
                                          std::shared_ptr<socket::Conn> conn,
                                          const ClientOption& option,
                                          std::shared_ptr<SendCounters> counters = nullptr);
  BaseClient(boost::asio::io_context& io, std::shared_ptr<socket::Conn> conn,
             const ClientOption& option, std::shared_ptr<SendCounters> counters);
  ~BaseClient();

  // Sends and waits until the response or the context's deadline
  // (ErrClientRequestTimeout).
  CallResult Call(const Context& ctx, std::string_view service_method, Body arg, Body reply);
  // Sends without waiting; the context's deadline plays no part. `keep`
  // keeps the reply record alive until completion. A full send queue is the
  // start error ErrSendQueueFull: nothing is sent and `done` never runs.
  errors::Result<std::shared_ptr<morvex::Call>> Go(const Context& ctx,
                                                   std::string_view service_method, Body arg,
                                                   Body reply, std::shared_ptr<void> keep,
                                                   DoneFunc done);
  // ErrShutdown when already closing or closed.
  errors::Error Close();
  bool IsShutdown() const;
  const std::string& RemoteAddr() const { return conn_->RemoteAddr(); }
  // Bytes waiting to be written now.
  size_t QueuedBytes() const { return conn_->UnsentBytes(); }
  // Calls waiting for room in the send queue now.
  size_t RoomWaiters() const { return conn_->RoomWaiters(); }

 private:
  // How a frame joins the send queue: within the bounds, waiting for room
  // until the caller's deadline (Call) or not at all (Go); or past them
  // (heartbeats: one small frame per interval, sent from the event loop).
  enum class Room { kWait, kNoWait, kBypass };
  void Start();
  // The start error of a Go (ErrSendQueueFull); every other outcome
  // completes the call.
  errors::Error Send(const Context& ctx, const std::shared_ptr<morvex::Call>& call,
                     std::string_view service_method, Body arg, Room room);
  bool RemovePending(uint64_t seq);
  void OnFrame(Message& msg);
  void OnEnd(const errors::Error& why);
  void ScheduleHeartbeat();
  void ScheduleSweep();
  void Sweep();

  std::shared_ptr<socket::Conn> conn_;
  ClientOption option_;
  std::shared_ptr<SendCounters> counters_;
  State state_;
  std::atomic<uint64_t> seq_{0};
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer heartbeat_timer_;  // strand only
  boost::asio::steady_timer sweep_timer_;      // strand only

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<morvex::Call>> pending_;  // guarded by mu_
  bool closed_ = false;                                                  // guarded by mu_
  errors::Error
      final_err_;  // guarded by mu_: a failure that ends the connection, known before it ends
};

}  // namespace morvex
