#include "pkg/log/sampler.h"

#include <chrono>

namespace sharesrv::log {
namespace {

constexpr int64_t kWindowNs = 1'000'000'000;

uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

uint64_t Sampler::Counter::Inc(int64_t now_ns) {
  int64_t reset_at_ns = reset_at.load(std::memory_order_acquire);
  if (now_ns < reset_at_ns) return count.fetch_add(1, std::memory_order_relaxed) + 1;
  // The window is over: open a new one. Of several callers racing here one
  // wins the exchange; the others count into the window it opened.
  count.store(1, std::memory_order_relaxed);
  if (!reset_at.compare_exchange_strong(reset_at_ns, now_ns + kWindowNs,
                                        std::memory_order_acq_rel)) {
    return count.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return 1;
}

bool Sampler::Admit(Level lvl, std::string_view msg, time::TimePoint now) {
  auto level_index = static_cast<size_t>(static_cast<int>(lvl) - static_cast<int>(Level::Debug));
  if (level_index >= kLevels) return true;
  auto& counter = counters_[level_index][Fnv1a(msg) % kSlotsPerLevel];
  int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  uint64_t n = counter.Inc(now_ns);
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace sharesrv::log
