#pragma once
// A pool of request records: Get hands out a record that is empty (made
// fresh, or cleared when it came back), and the lease puts it back, cleared,
// when it goes out of scope, also when a handler fails half way. So nothing
// of one request reaches the next one that takes the record.
//
//   ObjectPool<pb::ArgLimit> poolArgLimit{[](pb::ArgLimit& a) { a.Clear(); }};
//   auto arg = poolArgLimit.Get();   // arg->set_openid(...)
//
// Safe for concurrent use. The idle records sit in a few shards, each with
// its own lock held only to move a pointer; a thread takes and returns
// records through its own shard, so the request threads do not all meet on
// one lock. The pool keeps at most `max_idle` records in all; more are
// freed.

#include <array>
#include <atomic>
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
    Shard& shard = Mine();
    {
      std::lock_guard lock(shard.mu);
      if (!shard.idle.empty()) {
        auto rec = std::move(shard.idle.back());
        shard.idle.pop_back();
        idle_.fetch_sub(1, std::memory_order_relaxed);
        return Lease(this, std::move(rec));
      }
    }
    return Lease(this, std::make_unique<T>());
  }

  size_t Idle() const { return idle_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::unique_ptr<T>> idle;  // guarded by mu
  };

  // The calling thread's shard, looked up afresh on every call: a task may
  // return its record from another thread than the one it took it on.
  Shard& Mine() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return shards_[mine % kShards];
  }

  void Put(std::unique_ptr<T> rec) {
    clear_(*rec);
    // Counted before it is kept, so the bound holds across the shards.
    if (idle_.fetch_add(1, std::memory_order_relaxed) >= max_idle_) {
      idle_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    Shard& shard = Mine();
    std::lock_guard lock(shard.mu);
    shard.idle.push_back(std::move(rec));
  }

  std::function<void(T&)> clear_;
  size_t max_idle_;
  std::atomic<size_t> idle_{0};  // records kept, all shards
  std::array<Shard, kShards> shards_;
};

}  // namespace sharesrv::share
