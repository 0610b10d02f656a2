#include "pkg/cache/epoch.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sharesrv::cache::epoch {
namespace {

// One per thread, on a cache line of its own: a count that is odd while the
// thread is pinned and moves on at every pin and unpin. Slots are never
// freed: a thread that ends leaves its slot for the next new thread, and
// as the count only grows, a pin a writer waits for never seems to recur.
struct alignas(64) Slot {
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> owned{true};
  Slot* next = nullptr;  // fixed before the slot is published
};

// Every slot ever made, newest first; scanned without a lock. As long as
// the largest number of threads alive at once.
std::atomic<Slot*> g_slots{nullptr};
std::atomic<size_t> g_next_index{0};

// Objects retired together, with the pins that were held when they were
// unlinked: they go once each of those pins has ended.
struct Batch {
  std::vector<std::pair<Slot*, uint64_t>> pinned;
  std::vector<std::pair<void*, void (*)(void*)>> items;
};

// Never destroyed: threads may retire after static destruction began.
struct Pending {
  std::mutex mu;
  std::vector<Batch> batches;  // guarded by mu
  std::atomic<size_t> count{0};
};

Pending& P() {
  static Pending* p = new Pending;
  return *p;
}

Slot* TakeSlot() {
  for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->owned.load(std::memory_order_relaxed) &&
        s->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return s;
    }
  }
  auto* s = new Slot;
  s->next = g_slots.load(std::memory_order_relaxed);
  while (!g_slots.compare_exchange_weak(s->next, s, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
  return s;
}

// The calling thread's slot, taken on first use and left when the thread
// ends (never while pinned).
class ThreadSlot {
 public:
  ThreadSlot() : slot_(TakeSlot()), index_(g_next_index.fetch_add(1)) {}
  ~ThreadSlot() { slot_->owned.store(false, std::memory_order_release); }
  Slot* slot() const { return slot_; }
  size_t index() const { return index_; }
  int depth = 0;

 private:
  Slot* slot_;
  size_t index_;
};

ThreadSlot& Mine() {
  thread_local ThreadSlot mine;
  return mine;
}

bool Ended(const Batch& b) {
  for (const auto& [slot, seq] : b.pinned) {
    if (slot->seq.load(std::memory_order_seq_cst) == seq) return false;
  }
  return true;
}

// Waits a little for the pins in `b` to end: a pin lasts one lookup, so
// this mostly frees at once. A reader that stays pinned (descheduled, say)
// leaves the batch for later.
bool AwaitPins(Batch& b) {
  constexpr int kSpins = 256;
  for (int i = 0; i < kSpins; ++i) {
    if (Ended(b)) return true;
    if (i >= kSpins / 2) std::this_thread::yield();
  }
  return false;
}

}  // namespace

void Reclaim() {
  if (P().count.load(std::memory_order_acquire) == 0) return;
  std::vector<Batch> done;
  {
    std::lock_guard lock(P().mu);
    auto& p = P().batches;
    auto keep = std::partition(p.begin(), p.end(), [](const Batch& b) { return !Ended(b); });
    std::move(keep, p.end(), std::back_inserter(done));
    p.erase(keep, p.end());
    P().count.store(p.size(), std::memory_order_release);
  }
  // Deleters run values' destructors, which may use a cache again.
  for (const auto& b : done) {
    for (const auto& [p, del] : b.items) del(p);
  }
}

Pin::Pin() {
  ThreadSlot& t = Mine();
  if (t.depth++ > 0) return;
  // seq_cst, as the reader's loads that follow: either a writer's scan sees
  // this pin, or this reader sees what the writer unlinked before it.
  Slot* s = t.slot();
  s->seq.store(s->seq.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
}

Pin::~Pin() {
  ThreadSlot& t = Mine();
  if (--t.depth > 0) return;
  Slot* s = t.slot();
  s->seq.store(s->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

Garbage::~Garbage() {
  if (items_.empty()) return;
  Batch b;
  for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    uint64_t seq = s->seq.load(std::memory_order_seq_cst);
    if (seq % 2 == 1) b.pinned.emplace_back(s, seq);
  }
  b.items.reserve(items_.size());
  for (const auto& it : items_) b.items.emplace_back(it.p, it.del);
  // A thread's own pin (a write from inside a read) never ends while it
  // waits here.
  bool self = false;
  for (const auto& [slot, seq] : b.pinned) self = self || slot == Mine().slot();
  if (b.pinned.empty() || (!self && AwaitPins(b))) {
    for (const auto& [p, del] : b.items) del(p);
  } else {
    std::lock_guard lock(P().mu);
    P().batches.push_back(std::move(b));
    P().count.store(P().batches.size(), std::memory_order_release);
  }
  Reclaim();
}

size_t ThreadIndex() {
  return Mine().index();
}

size_t PendingForTest() {
  std::lock_guard lock(P().mu);
  size_t n = 0;
  for (const auto& b : P().batches) n += b.items.size();
  return n;
}

}  // namespace sharesrv::cache::epoch
