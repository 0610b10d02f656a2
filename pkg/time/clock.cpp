#include "pkg/time/clock.h"

#include <atomic>
#include <mutex>

namespace sharesrv::time {
namespace {

// Set only by tests; the real clock costs one relaxed atomic load.
std::atomic<bool> g_overridden{false};
std::mutex g_mu;
std::function<TimePoint()> g_now;

}  // namespace

TimePoint Now() {
  if (g_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_mu);
    if (g_now) return g_now();
  }
  return Clock::now();
}

void SetNowForTest(std::function<TimePoint()> now) {
  std::lock_guard lock(g_mu);
  g_now = std::move(now);
  g_overridden.store(static_cast<bool>(g_now), std::memory_order_release);
}

std::tm LocalTm(TimePoint t) {
  std::time_t secs = Clock::to_time_t(t);
  // to_time_t truncates toward zero on some libraries; floor for pre-epoch.
  if (Clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

bool SameLocalDay(TimePoint a, TimePoint b) {
  std::tm x = LocalTm(a), y = LocalTm(b);
  return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixSeconds(int64_t s) {
  return TimePoint(std::chrono::seconds(s));
}

}  // namespace sharesrv::time
