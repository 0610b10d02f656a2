#include "pkg/task/stall.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sharesrv::task {

namespace {

std::atomic<StallReporter> g_reporter{nullptr};
std::atomic<uint64_t> g_stalls{0};

// When each class was last reported, and its stalls since. Bounded: class
// names may come from peers, so beyond kClasses the rest share one entry.
struct StallTable {
  static constexpr size_t kClasses = 256;
  std::mutex mu;
  struct Entry {
    Clock::time_point last{};
    bool reported = false;
    uint64_t unreported = 0;
  };
  std::unordered_map<std::string, Entry> classes;  // guarded by mu
  Entry rest;                                       // guarded by mu
};

StallTable& T() {
  static auto* t = new StallTable;  // runtime threads may outlive exit
  return *t;
}

}  // namespace

void SetStallReporter(StallReporter r) {
  g_reporter.store(r, std::memory_order_release);
}

uint64_t Stalls() {
  return g_stalls.load(std::memory_order_relaxed);
}

void detail::NoteStall(std::string_view cls, Clock::duration ran) {
  g_stalls.fetch_add(1, std::memory_order_relaxed);
  StallReporter r = g_reporter.load(std::memory_order_acquire);
  if (r == nullptr) return;
  const auto now = Clock::now();
  uint64_t unreported;
  {
    StallTable& t = T();
    std::lock_guard lk(t.mu);
    StallTable::Entry* e;
    if (auto it = t.classes.find(std::string(cls)); it != t.classes.end()) {
      e = &it->second;
    } else if (t.classes.size() < StallTable::kClasses) {
      e = &t.classes[std::string(cls)];
    } else {
      e = &t.rest;
    }
    if (e->reported && now - e->last < kStallReportEvery) {
      ++e->unreported;
      return;
    }
    e->reported = true;
    e->last = now;
    unreported = e->unreported;
    e->unreported = 0;
  }
  r(cls, ran, unreported);
}

}  // namespace sharesrv::task
