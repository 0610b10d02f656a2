#pragma once
// Time that requests spend waiting: for a slot under the HTTP server's cap
// and the start of their task, and on what lies outside the service (a
// MySQL statement, a Redis command, a Kafka acknowledgement or a
// synchronous RPC reply); a wait on a task suspends the task, not its
// thread. The load
// benchmark and the debug profiling page read these totals to tell where a
// request's time goes; they are counted since the process started and
// never reset.
//
//   {
//     waits::Timer t(waits::Kind::kMySQL);  // adds the elapsed time when it ends
//     ... blocking call ...
//   }
//
// Thread-safe and lock-free: one relaxed atomic add pair per wait, each
// kind on its own cache line. Elapsed times come from the monotonic clock,
// so a wall-clock step changes nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sharesrv::waits {

enum class Kind : uint8_t {
  kQueue,  // an HTTP request waiting for a slot under the server's cap, then
           // for its task to start
  kMySQL,  // a statement, including the wait for a pooled connection
  kRedis,  // a command, including the wait for a pooled connection
  kKafka,  // a message sent until the broker acknowledged it (or not)
  kRPC,    // a synchronous call until its reply, error or deadline
};
inline constexpr size_t kKinds = 5;

// "queue", "mysql", "redis", "kafka", "rpc".
std::string_view Name(Kind k);

struct Total {
  uint64_t count = 0;
  std::chrono::nanoseconds time{0};
};

void Add(Kind k, std::chrono::nanoseconds elapsed);
Total Read(Kind k);

// The totals as text, one kind per line: name, count, total milliseconds,
// mean microseconds, e.g. "mysql 87190 2581.114 29.6".
std::string Report();

class Timer {
 public:
  explicit Timer(Kind k) : kind_(k), start_(std::chrono::steady_clock::now()) {}
  ~Timer() { Add(kind_, std::chrono::steady_clock::now() - start_); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Kind kind_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace sharesrv::waits
