/*
 * Counts repeated texts in hash maps split over shards, each behind its own mutex, while one
 * atomic total bounds them all together. A known text needs just its shard's lock; a new one must
 * first reserve a place in the total. When that fails, finished windows may be swept from the
 * shards and the count is tried again.
 */
#include "pkg/log/sampler.h"

#include <chrono>

namespace sharesrv::log {
namespace {

constexpr int64_t kWindowNs = 1'000'000'000;

bool WindowOpen(int64_t start_ns, int64_t now_ns) {
  return now_ns >= start_ns && now_ns - start_ns < kWindowNs;
}

}  // namespace

bool Sampler::Admit(Level lvl, std::string_view msg, time::TimePoint now) {
  // A level below Debug wraps to a huge index, so the one check below catches both ends.
  auto level_index = static_cast<size_t>(static_cast<int>(lvl) - static_cast<int>(Level::Debug));
  if (level_index >= kLevels) return true;
  int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Shard& shard = shards_[(TextHash{}(msg) + level_index) % kShards];
  Counts& counts = shard.by_level[level_index];
  {
    // Released before Sweep, which locks every shard in turn, this one included.
    std::lock_guard lock(shard.mu);
    if (auto admit = CountLocked(counts, msg, now_ns)) return *admit;
  }
  // The table is full: make room from finished windows and try once more.
  Sweep(now_ns);
  std::lock_guard lock(shard.mu);
  return CountLocked(counts, msg, now_ns).value_or(true);  // no room: written, uncounted
}

std::optional<bool> Sampler::CountLocked(Counts& counts, std::string_view msg, int64_t now_ns) {
  auto it = counts.find(msg);
  if (it == counts.end()) {
    if (!Reserve()) return std::nullopt;
    counts.emplace(std::string(msg), Window{now_ns, 1});
    return true;
  }
  Window& w = it->second;
  if (!WindowOpen(w.start_ns, now_ns)) w = Window{now_ns, 0};
  uint64_t n = ++w.count;
  // The 150th entry leaves 50 and is held back; the 200th leaves 0 and passes.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

bool Sampler::Reserve() {
  size_t n = size_.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the limit is checked again.
  do {
    if (n >= capacity_) return false;
  } while (!size_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void Sampler::Sweep(int64_t now_ns) {
  int64_t last = swept_ns_.load(std::memory_order_relaxed);
  if (last >= 0 && WindowOpen(last, now_ns)) return;
  // Of callers arriving together one sweeps; the rest return without waiting for it.
  if (!swept_ns_.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) return;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (auto& counts : shard.by_level) {
      std::erase_if(counts, [&](const auto& kv) {
        bool done = !WindowOpen(kv.second.start_ns, now_ns);
        if (done) size_.fetch_sub(1, std::memory_order_relaxed);
        return done;
      });
    }
  }
}

}  // namespace sharesrv::log
