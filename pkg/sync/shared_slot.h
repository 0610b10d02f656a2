#pragma once
// A shared_ptr that threads read while another replaces it: the process-wide
// configuration record, the award table, the installed registry and the
// like. Readers get their own reference, so a record they hold stays valid
// after a replacement.
//
//   sync::SharedSlot<const Config> slot;
//   slot.store(std::make_shared<const Config>(...));
//   std::shared_ptr<const Config> now = slot.load();
//
// Why not std::atomic<std::shared_ptr>: the standard library shipped with
// g++ 12 ends load() with a relaxed unlock, so a later store() does not
// synchronise with an earlier load's read; ThreadSanitizer reports it, and
// on weakly ordered CPUs the read may pair the new pointer with the old
// count. A reader-writer lock held for the copy of one shared_ptr is simple
// and correct; readers never exclude each other.
//
// The memory_order arguments are accepted for the interface's sake; every
// operation is sequentially consistent. Thread-safe.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace sharesrv::sync {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
    std::shared_lock lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<T> value, std::memory_order = std::memory_order_seq_cst) {
    {
      std::unique_lock lock(mu_);
      value_.swap(value);
    }
    // The old value, if this held its last reference, is released here,
    // outside the lock.
  }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value,
                              std::memory_order = std::memory_order_seq_cst) {
    std::unique_lock lock(mu_);
    value_.swap(value);
    return value;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace sharesrv::sync
