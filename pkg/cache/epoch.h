#pragma once
// Reclamation for readers that take no lock: a reader pins itself for a
// short lookup, writers retire what they unlinked, and a retired object is
// freed once every pin that was held when it was retired has ended. Each
// thread has a pin count of its own (odd while pinned); a writer notes the
// pinned counts when it retires, so a reader touches no shared cache line.
//
//   {
//     epoch::Pin pin;                      // this thread's own slot only
//     const Table* t = table.load(std::memory_order_seq_cst);
//     ... read t ...
//   }
//   epoch::Garbage garbage;                          // writer
//   std::lock_guard lock(mu);
//   table.store(next, std::memory_order_seq_cst);
//   garbage.Add(old);                                // freed when safe
//
// Contract: a reader loads the shared pointers it follows with seq_cst while
// pinned, and keeps nothing it reached once the pin ends. A writer unlinks
// with a seq_cst store before it retires. Pins nest. Retiring may run the
// deleters of objects retired earlier, on the retiring thread; what cannot
// go yet waits for a later retirement or Reclaim.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sharesrv::cache::epoch {

class Pin {
 public:
  Pin();
  ~Pin();
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
};

// Objects a writer unlinked, retired together when it goes out of scope:
// declare it before the writer's lock, so that it retires (and may run
// deleters) after the lock is released.
class Garbage {
 public:
  Garbage() = default;
  ~Garbage();
  Garbage(const Garbage&) = delete;
  Garbage& operator=(const Garbage&) = delete;

  template <typename T>
  void Add(T* p) {
    if (p != nullptr) items_.push_back({p, [](void* q) { delete static_cast<T*>(q); }});
  }

 private:
  struct Item {
    void* p;
    void (*del)(void*);
  };
  std::vector<Item> items_;
};

// Frees what was retired and can no longer be seen; retiring garbage does
// this too.
void Reclaim();

// A small number fixed per thread (0, 1, 2, ... in the order threads first
// ask), for spreading per-thread work over stripes.
size_t ThreadIndex();

// Objects retired and not yet freed (tests).
size_t PendingForTest();

}  // namespace sharesrv::cache::epoch
