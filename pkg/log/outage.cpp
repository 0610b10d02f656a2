/*
 * Logs only changes of state: whichever caller flips the atomic flag writes the entry, while a
 * counter gathers failures until recovery takes it.
 */
#include "pkg/log/outage.h"

#include <utility>

#include "pkg/log/log.h"

namespace sharesrv::log {

OutageLog::OutageLog(std::string name, std::string addr, std::string key, std::string value)
    : name_(std::move(name)),
      addr_(std::move(addr)),
      key_(std::move(key)),
      value_(std::move(value)),
      failing_msg_(name_ + " failing"),
      again_msg_(name_ + " answers again") {}

void OutageLog::Failed(const errors::Error& err) {
  // Counted before the early return, so repeats count too: three failures, then a success, log 3.
  failed_calls_.fetch_add(1, std::memory_order_relaxed);
  if (failing_.exchange(true, std::memory_order_relaxed)) return;
  if (key_.empty()) {
    Warnw(failing_msg_, "addr", addr_, "error", err.Text());
  } else {
    Warnw(failing_msg_, "addr", addr_, key_, value_, "error", err.Text());
  }
}

void OutageLog::Recovered() {
  // Several threads may pass the load in Succeeded at once; the exchange lets just one log.
  if (!failing_.exchange(false, std::memory_order_relaxed)) return;
  const int64_t n = failed_calls_.exchange(0, std::memory_order_relaxed);
  if (key_.empty()) {
    Infow(again_msg_, "addr", addr_, "failed_calls", n);
  } else {
    Infow(again_msg_, "addr", addr_, key_, value_, "failed_calls", n);
  }
}

}  // namespace sharesrv::log
