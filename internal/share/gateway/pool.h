#pragma once
// A pool of request records: Get hands out a record that is empty (made
// fresh, or cleared when it came back), and the lease puts it back, cleared,
// when it goes out of scope, also when a handler fails half way. So nothing
// of one request reaches the next one that takes the record.
//
//   ObjectPool<pb::ArgLimit> poolArgLimit{[](pb::ArgLimit& a) { a.Clear(); }};
//   auto arg = poolArgLimit.Get();   // arg->set_openid(...)
//
// Safe for concurrent use; the lock is held only to move a pointer. The pool
// keeps at most `max_idle` records; more are freed.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sharesrv::share {

template <typename T>
class ObjectPool {
 public:
  class Lease {
   public:
    Lease(ObjectPool* pool, std::unique_ptr<T> rec) : pool_(pool), rec_(std::move(rec)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), rec_(std::move(o.rec_)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (rec_) pool_->Put(std::move(rec_));
    }
    T* operator->() const { return rec_.get(); }
    T& operator*() const { return *rec_; }
    T* get() const { return rec_.get(); }

   private:
    ObjectPool* pool_;
    std::unique_ptr<T> rec_;
  };

  explicit ObjectPool(std::function<void(T&)> clear, size_t max_idle = 1024)
      : clear_(std::move(clear)), max_idle_(max_idle) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  Lease Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto rec = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(rec));
      }
    }
    return Lease(this, std::make_unique<T>());
  }

  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  void Put(std::unique_ptr<T> rec) {
    clear_(*rec);
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(rec));
  }

  std::function<void(T&)> clear_;
  size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace sharesrv::share
