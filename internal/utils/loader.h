#pragma once
// First loads of cached rule data: one read at a time per key, published
// whole and only after it succeeded, never after a reset that came while it
// ran. A failed read publishes nothing, so the next call reads again.
//
//   utils::Loader<Rows> loader;
//   auto [rows, err] = loader.Get(key, {
//       .cached = [&] { return cache.Get<const Rows>(key); },
//       .read = [&] { return ReadRows(mch); },
//       .publish = [&](auto rows) { cache.Set(key, rows); }});
//   loader.Drop([&] { cache.Reset(key); });   // change event
//
// Thread-safe. Callers that need a key while its read runs wait for that
// read and share its result; `read` must bound its own waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/utils/singleflight.h"
#include "libs/errors/error.h"

namespace sharesrv::utils {

template <typename T>
class Loader {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Result = errors::Result<Ptr>;

  struct Hooks {
    std::function<Ptr()> cached;        // the published value, or null
    std::function<Result()> read;       // reads the value afresh
    std::function<void(Ptr)> publish;   // stores a value read
  };

  // The published value, else one read of it, published unless a Drop came
  // while it ran (the value still answers the callers of that read).
  Result Get(std::string_view key, const Hooks& hooks) {
    if (auto p = hooks.cached()) return {std::move(p), {}};
    return flight_.Do(key, [&]() -> Result {
      // A read that ended just before this one may have published already.
      if (auto p = hooks.cached()) return {std::move(p), {}};
      const uint64_t started = Generation();
      auto [p, err] = hooks.read();
      if (err) return {nullptr, err};
      {
        std::lock_guard lock(mu_);
        if (generation_ == started) hooks.publish(p);
      }
      return {std::move(p), {}};
    });
  }

  // Runs `drop` (forgetting published values) so that no read begun before
  // it publishes after it.
  void Drop(const std::function<void()>& drop) {
    std::lock_guard lock(mu_);
    ++generation_;
    drop();
  }

 private:
  uint64_t Generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }

  SingleFlight<Ptr> flight_;
  std::mutex mu_;
  uint64_t generation_ = 0;  // guarded by mu_: Drops so far
};

}  // namespace sharesrv::utils
