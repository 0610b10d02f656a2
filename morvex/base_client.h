#pragma once
// One connection to one service instance. Any number of calls share it and
// are matched to their responses by number (1, 2, ... per connection,
// heartbeats included). Frames are encoded on the caller's thread and
// written by the connection's event loop; at most MaxConcurrentRequests
// frames wait to be written, senders wait for room beyond that (bounded by
// their deadline; they fail when the connection dies).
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

namespace morvex {

struct ClientOption {
  // Frames waiting to be written per connection. Default (0): 1024.
  size_t MaxConcurrentRequests = 0;
  bool DisableHeartbeat = false;
  // Between heartbeats; a heartbeat unanswered for this long fails the
  // connection. Default (0): 60 s.
  std::chrono::milliseconds HeartbeatInterval{0};
  // Bound of a dial when the caller has no deadline (Go). Default (0): 3 s.
  std::chrono::milliseconds DialTimeout{0};
  // Life of a pending entry that no caller's deadline bounds (Go, and Call
  // without a deadline); far longer than any healthy reply. Default (0): 60 s.
  std::chrono::milliseconds GoExpiry{0};
  // Event-loop threads of a client. Default (0): 1.
  size_t IOThreads = 0;

  ClientOption Resolved() const;
};

inline constexpr size_t DefaultMaxConcurrentRequests = 1024;
inline constexpr std::chrono::milliseconds DefaultHeartbeatInterval{60000};

class BaseClient : public std::enable_shared_from_this<BaseClient> {
 public:
  // Dials `addr` on `io`, giving up at `deadline`; the dial failure unchanged.
  static errors::Result<std::shared_ptr<BaseClient>> Dial(
      boost::asio::io_context& io, const std::string& addr, const ClientOption& option,
      std::chrono::steady_clock::time_point deadline);
  BaseClient(boost::asio::io_context& io, std::shared_ptr<socket::Conn> conn,
             const ClientOption& option);
  ~BaseClient();

  // Sends and waits until the response or the context's deadline
  // (ErrClientRequestTimeout).
  CallResult Call(const Context& ctx, std::string_view service_method, Body arg, Body reply);
  // Sends without waiting; the context's deadline plays no part. `keep`
  // keeps the reply record alive until completion.
  std::shared_ptr<morvex::Call> Go(const Context& ctx, std::string_view service_method, Body arg,
                                   Body reply, std::shared_ptr<void> keep, DoneFunc done);
  // ErrShutdown when already closing or closed.
  errors::Error Close();
  bool IsShutdown() const;
  const std::string& RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  void Start();
  void Send(const Context& ctx, const std::shared_ptr<morvex::Call>& call,
            std::string_view service_method, Body arg, bool may_wait);
  bool RemovePending(uint64_t seq);
  void OnFrame(Message& msg);
  void OnEnd(const errors::Error& why);
  void ScheduleHeartbeat();
  void ScheduleSweep();
  void Sweep();

  std::shared_ptr<socket::Conn> conn_;
  ClientOption option_;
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
