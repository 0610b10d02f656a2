#pragma once
// A subscription to Redis channels on a connection of its own. Messages are
// delivered one at a time to the handler on the subscriber's thread. When the
// connection is lost (error, EOF, or no answer to the idle PING), it is
// re-dialled with a growing pause (100 ms doubling up to 5 s) and the
// channels are subscribed again; messages published meanwhile are lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/redis/options.h"

namespace sharesrv::redis {

class Conn;

// Channel and payload (binary-safe) of one message; both are valid for the
// call only.
using MessageHandler = std::function<void(std::string_view channel, std::string_view payload)>;
// Called on the delivery thread after the channels were subscribed again on a
// new connection: messages published in the gap are lost, so the caller can
// drop what they would have changed.
using ResubscribeHandler = std::function<void()>;

class Subscriber {
 public:
  // Dials, subscribes and waits for the server's confirmation (bounded by
  // the read time-out), then starts the delivery thread. `o` must be
  // resolved.
  static errors::Result<std::unique_ptr<Subscriber>> Start(
      const Options& o, std::vector<std::string> channels, MessageHandler handler,
      ResubscribeHandler on_resubscribed = nullptr);

  // Closes; must not run on the delivery thread (the handler may Close, but
  // not destroy, its subscriber).
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Unsubscribes by closing the connection and waits for the delivery thread
  // to end. A handler call under way finishes first. Safe to call twice.
  void Close();

  // How many times the channels were subscribed (1 after Start, +1 per
  // re-subscription).
  uint64_t Subscriptions() const { return subscriptions_.load(); }
  const std::vector<std::string>& channels() const { return channels_; }

 private:
  Subscriber(const Options& o, std::vector<std::string> channels, MessageHandler handler,
             ResubscribeHandler on_resubscribed);

  // A new connection with the channels subscribed.
  errors::Result<std::unique_ptr<Conn>> Connect();
  void Run(std::unique_ptr<Conn> conn);
  // Reads and delivers until the connection is lost (its error) or Close
  // (no error).
  errors::Error Pump(Conn& conn);
  // Waits for `d` or Close; true when closing.
  bool Pause(std::chrono::milliseconds d);
  bool Closing() const { return closing_.load(std::memory_order_acquire); }

  const Options opts_;
  const std::vector<std::string> channels_;
  const std::string channel_list_;  // for log entries
  MessageHandler handler_;
  ResubscribeHandler on_resubscribed_;
  int wake_fd_ = -1;  // eventfd written by Close
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> subscriptions_{0};
  std::mutex close_mu_;
  std::thread thread_;
};

}  // namespace sharesrv::redis
