#pragma once
// KeyedLoader: values loaded lazily per key (a merchant's rules) on first
// use and kept without expiry until dropped. It guarantees:
// - one load per key at a time: callers that find a load running wait for
//   it (bounded by the load's deadline) and share its outcome;
// - nothing is published before a load succeeds; after a passing failure
//   (a lost connection, a time-out) the key stays unloaded, callers get the
//   failure, and the next load is tried only after a back-off that doubles
//   per failure, so a failing database is not asked on every request;
// - a change that arrives while a load runs is applied on top of what the
//   load publishes, never overwritten by the older rows it read.
//
//   cache::KeyedLoader<std::shared_ptr<const Rules>> rules(
//       [](const std::string& mch, auto deadline) { return LoadRules(mch, deadline); });
//   auto [r, err] = rules.Get(mch);
//
// Thread-safe. Reads of a published value take a shared lock only; the
// load function runs without any lock held. Callers waiting for another
// caller's load wait through task::CondVar: on a task they suspend it and
// leave the thread to other tasks; on a plain thread they block it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/task/sync.h"

namespace sharesrv::cache {

// What one load gives.
template <typename V>
struct LoadOutcome {
  V value{};
  // Why the load failed, or why its value is empty (then still published).
  errors::Error err;
  // A passing failure: nothing is published and a later call tries again
  // after the back-off.
  bool retry = false;
};

struct LoaderOptions {
  // Time one load may take; the load function gets the deadline. Default: 5 s.
  std::chrono::milliseconds timeout{5000};
  // Wait before the next load after a failed one; doubled per further
  // failure up to retry_max. Default: 1 s, at most 60 s.
  std::chrono::milliseconds retry_min{1000};
  std::chrono::milliseconds retry_max{60000};
};

// A caller gave up waiting for another caller's load.
inline constexpr errors::Node kLoadPendingNode{"cache: load of the key still running"};
inline constinit const errors::Error ErrLoadPending{&kLoadPendingNode};

template <typename V>
class KeyedLoader {
 public:
  using Clock = std::chrono::steady_clock;
  using LoadFn = std::function<LoadOutcome<V>(const std::string& key, Clock::time_point deadline)>;
  // A change to a key's value; `old` is null when the key has none.
  using PatchFn = std::function<V(const V* old)>;

  explicit KeyedLoader(LoadFn load, LoaderOptions opt = {}) : load_(std::move(load)), opt_(opt) {}
  KeyedLoader(const KeyedLoader&) = delete;
  KeyedLoader& operator=(const KeyedLoader&) = delete;

  void SetOptions(LoaderOptions opt) {
    std::unique_lock lk(mu_);
    opt_ = opt;
  }

  // The published value of the key; without one, the outcome of a load,
  // shared with other callers. A failed load answers its error to every
  // caller until its back-off passes.
  errors::Result<V> Get(std::string_view key) {
    {
      std::shared_lock lk(mu_);
      if (auto it = published_.find(key); it != published_.end()) return {it->second, {}};
    }
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto it = published_.find(key); it != published_.end()) return {it->second, {}};
      auto slot = SlotOf(key);
      if (slot->running) {
        if (!Await(lk, slot)) return {V{}, ErrLoadPending};
        continue;  // published, failed, or dropped meanwhile: look again
      }
      if (slot->last_err && Clock::now() < slot->retry_after) return {V{}, slot->last_err};
      auto [value, err, retry] = Run(lk, std::string(key), slot);
      if (retry) return {V{}, err};
      return {std::move(value), errors::Error{}};
    }
  }

  // The published value, without loading.
  std::optional<V> Find(std::string_view key) const {
    std::shared_lock lk(mu_);
    if (auto it = published_.find(key); it != published_.end()) return it->second;
    return std::nullopt;
  }

  // Loads the key now, whatever is published and whatever the back-off,
  // unless a load is running already, which is awaited instead. Gives the
  // load's error (also one that still published a value).
  errors::Error Load(std::string_view key) {
    std::unique_lock lk(mu_);
    auto slot = SlotOf(key);
    if (slot->running) {
      if (!Await(lk, slot)) return ErrLoadPending;
      return published_.contains(key) ? errors::Error() : slot->last_err;
    }
    return Run(lk, std::string(key), slot).err;
  }

  // Applies a change. A running load gets it queued and applies it to what
  // it publishes (or, when it fails, as for an unloaded key). A published
  // value is replaced by patch(&old). An unloaded key gets patch(nullptr)
  // when `if_unloaded` (the change is a whole record); otherwise it stays
  // unloaded, so its next load reads every row afresh.
  void Patch(std::string_view key, PatchFn patch, bool if_unloaded) {
    std::unique_lock lk(mu_);
    if (auto s = slots_.find(key); s != slots_.end() && s->second->running) {
      s->second->pending.push_back({std::move(patch), if_unloaded});
      return;
    }
    if (auto it = published_.find(key); it != published_.end()) {
      it->second = patch(&it->second);
      return;
    }
    if (!if_unloaded) return;
    published_.insert_or_assign(std::string(key), patch(nullptr));
    // A whole record supersedes a remembered failure.
    if (auto s = slots_.find(key); s != slots_.end()) slots_.erase(s);
  }

  // Forgets the key: its value, its back-off, and the outcome of a load
  // running now (which is then not published), so the next use loads again.
  void Drop(std::string_view key) {
    std::unique_lock lk(mu_);
    if (auto it = published_.find(key); it != published_.end()) published_.erase(it);
    if (auto s = slots_.find(key); s != slots_.end()) {
      s->second->pending.clear();
      slots_.erase(s);
    }
    done_.NotifyAll();
  }

  void DropAll() {
    std::unique_lock lk(mu_);
    published_.clear();
    for (auto& [key, slot] : slots_) slot->pending.clear();
    slots_.clear();
    done_.NotifyAll();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <typename T>
  using Map = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

  // Load state of a key that is not published (or being reloaded).
  struct Slot {
    bool running = false;
    Clock::time_point wait_until;  // waiters give up after this
    errors::Error last_err;        // of the last failed load
    Clock::time_point retry_after;
    std::chrono::milliseconds backoff{0};
    std::vector<std::pair<PatchFn, bool>> pending;  // changes met during the load
  };

  // Waiters allow the load this much beyond its deadline for its rows.
  static constexpr std::chrono::seconds kWaitGrace{1};

  std::shared_ptr<Slot> SlotOf(std::string_view key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) it = slots_.emplace(std::string(key), std::make_shared<Slot>()).first;
    return it->second;
  }

  // Waits for the slot's load to end; false when it did not end in time.
  bool Await(std::unique_lock<std::shared_mutex>& lk, const std::shared_ptr<Slot>& slot) {
    // A copy: the wait reads its time bound with `lk` released, while a
    // new load of a reused slot rewrites the slot's.
    const Clock::time_point until = slot->wait_until;
    return done_.WaitUntil(lk, until, [&] { return !slot->running; });
  }

  // Runs the load with `lk` released and publishes its outcome, unless the
  // key was dropped meanwhile.
  LoadOutcome<V> Run(std::unique_lock<std::shared_mutex>& lk, const std::string& key,
                     const std::shared_ptr<Slot>& slot) {
    const auto deadline = Clock::now() + opt_.timeout;
    slot->running = true;
    slot->wait_until = deadline + kWaitGrace;
    lk.unlock();
    LoadOutcome<V> out = load_(key, deadline);
    lk.lock();
    slot->running = false;
    auto pending = std::move(slot->pending);
    slot->pending.clear();
    auto it = slots_.find(key);
    const bool current = it != slots_.end() && it->second == slot;
    if (out.retry) {
      slot->last_err = out.err;
      slot->backoff =
          slot->backoff.count() == 0 ? opt_.retry_min : std::min(slot->backoff * 2, opt_.retry_max);
      slot->retry_after = Clock::now() + slot->backoff;
      // Whole records that arrived meanwhile stand on their own.
      std::optional<V> v;
      for (auto& [patch, if_unloaded] : pending) {
        if (v) {
          v = patch(&*v);
        } else if (if_unloaded) {
          v = patch(nullptr);
        }
      }
      if (current && v) {
        published_.insert_or_assign(key, std::move(*v));
        slots_.erase(it);
      }
    } else {
      for (auto& [patch, if_unloaded] : pending) out.value = patch(&out.value);
      if (current) {
        published_.insert_or_assign(key, out.value);
        slots_.erase(it);
      }
    }
    done_.NotifyAll();
    return out;
  }

  const LoadFn load_;
  mutable std::shared_mutex mu_;
  // Wakes the waiters of a load; `mu_` is released while they wait.
  task::CondVar done_;
  LoaderOptions opt_;                 // guarded by mu_
  Map<V> published_;                  // guarded by mu_
  Map<std::shared_ptr<Slot>> slots_;  // guarded by mu_
};

}  // namespace sharesrv::cache
