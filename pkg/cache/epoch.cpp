#include "pkg/cache/epoch.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

namespace sharesrv::cache::epoch {
namespace {

// One per thread, on a cache line of its own: 0 while not pinned, else the
// global epoch read when the pin began.
struct alignas(64) Slot {
  std::atomic<uint64_t> epoch{0};
};

struct Retired {
  uint64_t epoch;
  void* p;
  void (*del)(void*);
};

// Never destroyed: threads may end (and drop their slots) after static
// destruction began.
struct Domain {
  std::atomic<uint64_t> epoch{1};
  std::mutex slots_mu;
  std::vector<Slot*> slots;  // guarded by slots_mu
  std::mutex retired_mu;
  std::vector<Retired> retired;  // guarded by retired_mu
  std::atomic<size_t> next_index{0};
};

Domain& D() {
  static Domain* d = new Domain;
  return *d;
}

// The calling thread's slot, registered on first use and dropped when the
// thread ends.
class ThreadSlot {
 public:
  ThreadSlot() : slot_(new Slot), index_(D().next_index.fetch_add(1)) {
    std::lock_guard lock(D().slots_mu);
    D().slots.push_back(slot_);
  }
  ~ThreadSlot() {
    {
      std::lock_guard lock(D().slots_mu);
      auto& v = D().slots;
      v.erase(std::remove(v.begin(), v.end(), slot_), v.end());
    }
    delete slot_;
  }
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

}  // namespace

// Frees what no pinned reader can still see: an object retired at epoch e
// was unlinked before the epoch passed e, so a reader whose pin read a
// later epoch never reached it.
void Reclaim() {
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  {
    std::lock_guard lock(D().slots_mu);
    for (Slot* s : D().slots) {
      uint64_t e = s->epoch.load(std::memory_order_seq_cst);
      if (e != 0) oldest = std::min(oldest, e);
    }
  }
  std::vector<Retired> now;
  {
    std::lock_guard lock(D().retired_mu);
    auto& r = D().retired;
    auto keep =
        std::partition(r.begin(), r.end(), [&](const Retired& x) { return x.epoch >= oldest; });
    now.assign(keep, r.end());
    r.erase(keep, r.end());
  }
  // Deleters run values' destructors, which may use a cache again.
  for (const auto& x : now) x.del(x.p);
}

Pin::Pin() {
  ThreadSlot& t = Mine();
  if (t.depth++ > 0) return;
  // seq_cst store, then the reader's seq_cst loads: either a writer's scan
  // sees this pin, or this reader sees the writer's unlink.
  t.slot()->epoch.store(D().epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

Pin::~Pin() {
  ThreadSlot& t = Mine();
  if (--t.depth > 0) return;
  t.slot()->epoch.store(0, std::memory_order_release);
}

Garbage::~Garbage() {
  if (items_.empty()) return;
  uint64_t e = D().epoch.fetch_add(1, std::memory_order_seq_cst);
  {
    std::lock_guard lock(D().retired_mu);
    for (const auto& it : items_) D().retired.push_back({e, it.p, it.del});
  }
  Reclaim();
}

size_t ThreadIndex() {
  return Mine().index();
}

size_t PendingForTest() {
  std::lock_guard lock(D().retired_mu);
  return D().retired.size();
}

}  // namespace sharesrv::cache::epoch
