#pragma once
// The prop-service client: one TCP connection, actions matched to their
// replies by request id, keep-alives after read silence, and reconnection
// every RetryConnInterval seconds after a loss.
//
//   prop::Config cfg{.Addr = "127.0.0.1:7100", .RequestTimeout = 3};
//   if (auto err = prop::InitClient(cfg)) ...;   // once, at start-up
//   prop::Result r = prop::Action("award", uid, {{1001, 5}}, 0, {});
//   if (r.IsOK()) ...
//
// Threads: Action, ActionWithSession, GetOnlineProps and Close may be
// called from any task or thread, concurrently. Each action waits until the
// reply, the request time-out, or the loss of the connection: on a task the
// wait suspends the task (its thread runs other tasks meanwhile), on a plain
// thread it blocks that thread. The client owns one event-loop thread for
// its connection; replies and losses there only wake the waiters.
//
// States: connected; lost (from the loss until a reconnection succeeds:
// actions give ClosedResult at once and waiting ones get it too); closed
// for good after Close.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/task/sync.h"
#include "plinto/prop/result.h"
#include "plinto/prop/socket.h"

namespace plinto::prop {

class Client {
 public:
  // Fills the defaults into `config` and dials; the dial's error comes
  // back and no client is made.
  static errors::Result<std::unique_ptr<Client>> New(Config& config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One action (id 4001). More than MaxOpDataCount entries are refused
  // with code -1 and a log entry, never cut short.
  Result Action(std::string_view op_type, uint32_t user_id, const PropMap& data, uint8_t options,
                const std::vector<std::string>& ext);
  // The same with hall id and session (id 4000).
  Result ActionWithSession(std::string_view op_type, uint32_t user_id, uint32_t hall_id,
                           std::string_view session, const PropMap& data, uint8_t options,
                           const std::vector<std::string>& ext);
  // The values of the given props ("getdata", options 1); empty on failure.
  PropMap GetOnlineProps(uint32_t user_id, const std::vector<int32_t>& ids);

  // Closes the connection for good and stops any reconnection; waiting
  // actions get ClosedResult.
  void Close();
  // Lost or closed.
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // The current connection (for tests: keep-alive delay, remote address).
  std::shared_ptr<Socket> CurrentSocket() const;

 private:
  // One action waiting for its reply; whoever takes it from `waiting`
  // (reply, loss, close) writes `result` and then sets `done`.
  struct Pending {
    Result result;
    sharesrv::task::Event done;
    void Deliver(Result r) {
      result = std::move(r);
      done.Set();
    }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Pending>> waiting;  // guarded by mu
  };

  explicit Client(const Config& config);
  Result Request(uint16_t id, const struct ActionRequest& req);
  Result Send(const std::string& request_id, Message& msg);
  std::shared_ptr<Pending> Take(const std::string& request_id);
  void FailAllPending();
  errors::Error Recv(Message& msg);
  std::shared_ptr<Socket> MakeSocket(Tcp::socket conn);
  void OnSocketClosed(bool by_owner);
  void ScheduleReconnect();
  void TryReconnect();

  Config config_;
  std::chrono::seconds timeout_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{false};

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer retry_timer_;  // loop thread only

  mutable std::shared_mutex mu_;
  std::shared_ptr<Socket> socket_;  // guarded by mu_

  static constexpr size_t kShards = 16;
  Shard shards_[kShards];

  std::thread loop_;
};

// The package's default client.
//
// Makes the default client on the first call (its dial error is returned
// and leaves no client); later calls close the existing client and make
// nothing new.
errors::Error InitClient(Config& config);
// Action of the default client; ClosedResult when there is none.
Result Action(std::string_view op_type, uint32_t user_id, const PropMap& data, uint8_t options,
              const std::vector<std::string>& ext);
// Closes and drops the default client so that InitClient acts as the first
// call again. Tests only; no action may run meanwhile.
void ResetDefaultClientForTest();

}  // namespace plinto::prop
