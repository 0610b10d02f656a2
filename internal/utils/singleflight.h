#pragma once
// One run at a time per key: callers that ask for a key while its run is
// under way wait for that run and share its result instead of starting their
// own. Used for first loads of rule data, so that concurrent requests cause
// one query and see one result. Nothing is remembered after a run ends: the
// next call for the key runs again (callers keep what they loaded elsewhere).
//
//   utils::SingleFlight<std::shared_ptr<const Rows>> loads;
//   auto [rows, err] = loads.Do(key, [&] { return ReadRows(mch); });
//
// Thread-safe. A waiter waits as long as the running call takes, so `run`
// must bound its own waits (query deadlines).

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "libs/errors/error.h"

namespace sharesrv::utils {

template <typename V>
class SingleFlight {
 public:
  using Result = errors::Result<V>;

  Result Do(std::string_view key, const std::function<Result()>& run) {
    std::promise<Result> done;
    std::shared_future<Result> shared;
    {
      std::lock_guard lock(mu_);
      auto [it, leader] = running_.try_emplace(std::string(key));
      if (!leader) {
        shared = it->second.result;
        ++it->second.waiters;
      } else {
        it->second.result = done.get_future().share();
      }
    }
    if (shared.valid()) return shared.get();

    Result result;
    try {
      result = run();
    } catch (const std::exception& e) {
      result = Result{V{}, errors::Errorf("load failed: {}", e.what())};
    } catch (...) {
      result = Result{V{}, errors::New("load failed")};
    }
    {
      std::lock_guard lock(mu_);
      running_.erase(std::string(key));
    }
    done.set_value(result);
    return result;
  }

  // Callers waiting for the key's run under way (0 when none runs).
  int Waiters(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = running_.find(std::string(key));
    return it == running_.end() ? 0 : it->second.waiters;
  }

 private:
  struct Run {
    std::shared_future<Result> result;
    int waiters = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Run> running_;  // guarded by mu_: runs under way
};

}  // namespace sharesrv::utils
