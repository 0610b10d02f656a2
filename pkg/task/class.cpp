#include "pkg/task/class.h"

#include <array>
#include <mutex>
#include <vector>

namespace sharesrv::task {

namespace detail {

namespace {

// Classes named so far, in the order they were first named: class i + 1
// has lane i + 1. Bounded by kLanes - 1, since class names may come from
// peers (an RPC method not served).
struct LaneTable {
  std::mutex mu;
  std::vector<std::string> names;  // guarded by mu
};

LaneTable& Table() {
  static auto* table = new LaneTable;  // used by threads that outlive exit
  return *table;
}

// A thread's last few lookups, so that a request naming its class takes no
// shared lock.
struct LaneCache {
  static constexpr size_t kSize = 16;
  std::array<std::string, kSize> names;
  std::array<uint32_t, kSize> lanes{};
  size_t used = 0, next = 0;
};

}  // namespace

uint32_t LaneOf(std::string_view cls) {
  if (cls.empty()) return 0;
  thread_local LaneCache cache;
  for (size_t i = 0; i < cache.used; ++i) {
    if (cache.names[i] == cls) return cache.lanes[i];
  }
  uint32_t lane = 0;
  {
    LaneTable& t = Table();
    std::lock_guard lock(t.mu);
    size_t i = 0;
    while (i < t.names.size() && t.names[i] != cls) ++i;
    if (i == t.names.size() && t.names.size() < kLanes - 1) t.names.emplace_back(cls);
    if (i < t.names.size()) lane = static_cast<uint32_t>(i + 1);
  }
  size_t slot = cache.next;
  cache.next = (cache.next + 1) % LaneCache::kSize;
  if (cache.used < LaneCache::kSize) ++cache.used;
  cache.names[slot].assign(cls);
  cache.lanes[slot] = lane;
  return lane;
}

}  // namespace detail

void SetClass(std::string_view cls) {
  detail::SetCurrentClass(cls);
}

std::string_view Class() {
  const std::string* slot = detail::CurrentClassSlot();
  return slot ? std::string_view(*slot) : std::string_view();
}

}  // namespace sharesrv::task
