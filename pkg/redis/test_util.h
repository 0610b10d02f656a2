#pragma once
// Helpers shared by the Redis client tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/redis/options.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::redis {

// Polls `pred` until it holds or `limit` passed.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline Options ServerOptions(const testkit::RedisServer& srv) {
  Options o;
  o.addr = srv.Addr();
  o.password = srv.password();
  return o;
}

// Messages received by a subscriber, waited for by the test thread.
class Inbox {
 public:
  void Push(std::string_view channel, std::string_view payload) {
    {
      std::lock_guard lk(mu_);
      items_.emplace_back(std::string(channel), std::string(payload));
    }
    cv_.notify_all();
  }
  // Waits until at least `n` messages arrived; false on time-out.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return items_.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> Items() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace sharesrv::redis
