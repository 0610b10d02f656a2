/*
 * Keeps one thread per change channel, all owned by a single process-wide object. Start copies the
 * channel names into a table and launches the threads; each subscribes, retrying with growing
 * pauses, then sleeps until Stop sets the shared flag and wakes it to close its subscription. The
 * mutex guards the flag and the thread list and is released around calls that may block. DialStore
 * has to come before WatchEvent, and ConfigureChannels too when names are changed.
 */
#include "internal/event/watch.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/content/content.h"
#include "internal/domain/domain.h"
#include "internal/event/channels.h"
#include "internal/event/handlers.h"
#include "internal/funcaward/funcaward.h"
#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "pkg/log/log.h"
#include "pkg/publish/store/redis/store.h"
#include "pkg/task/outside.h"

namespace sharesrv::event {
namespace {

using Handler = void (*)(const pb::Event*, const errors::Error&);

struct Watcher {
  std::string channel;
  Handler handler;
  // False for function points alone, where a DELETE removes a rule.
  bool ignore_delete;
  const char* failed;  // the entry of a failed subscription or a failing handler
};

class Watchers {
 public:
  void Start(const WatchOptions& opts) {
    std::lock_guard lock(mu_);
    // A second call while the threads run changes nothing, not even the names or retry options.
    if (!threads_.empty()) return;
    stopping_ = false;
    const Watcher table[] = {
        {funcEventKey(), OnFuncChange, false, "watch funcTag change event failed"},
        {limitEventKey(), OnLimitChange, true, "watch limit change event failed"},
        {std::string(domainEventKey), OnDomainChange, true, "watch domain change event failed"},
        {std::string(contentEventKey), OnContentChange, true, "watch content change event failed"},
        {std::string(specialChannelEventKey), OnSpecialChannelChange, true,
         "watch special channel change event failed"},
    };
    for (const auto& w : table) {
      // The entry is captured by copy because the table is gone once Start returns.
      threads_.emplace_back([this, w, opts] { Run(w, opts); });
    }
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // The threads are taken out under the lock but joined without it: Run needs mu_ to see the
      // flag, so joining while holding it would deadlock. A repeated Stop finds an empty list.
      threads.swap(threads_);
    }
    cv_.notify_all();
    // Each thread ends once its subscription is closed; a handler under way
    // finishes first.
    for (auto& t : threads) t.join();
  }

 private:
  void Run(const Watcher& w, const WatchOptions& opts) {
    task::OutsideThread outside("change-event watcher");
    auto handler = [w](const pb::Event* ev, const errors::Error& err) {
      try {
        w.handler(ev, err);
      } catch (const std::exception& e) {
        log::Infow(w.failed, "error", e.what());
      } catch (...) {
        log::Infow(w.failed, "error", "unknown failure");
      }
    };
    auto on_gap = [channel = w.channel] { DropAfterGap(channel); };
    std::vector<publish::WatchOption> options;
    if (w.ignore_delete) options.push_back(publish::IgnoreDelete());

    auto pause = opts.first_retry;
    std::unique_ptr<publish::Subscription> sub;
    bool refused = false;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // Subscribing may block on the network; holding mu_ meanwhile would stall Stop and the other
      // watchers.
      lock.unlock();
      auto [s, err] = publish::Watch(w.channel, handler, options, on_gap);
      lock.lock();
      if (!err) {
        sub = std::move(s);
        break;
      }
      refused = true;
      log::Errorw(w.failed, "error", err, "retry_in", pause);
      // The predicate lets Stop cut the pause short instead of waiting it out.
      cv_.wait_for(lock, pause, [this] { return stopping_; });
      // With the defaults the pauses are 0.5, 1, 2, 4, 8, 16 and then 30 seconds, as 32 exceeds
      // the limit.
      pause = std::min(pause * 2, opts.max_retry);
    }
    if (sub && refused) {
      // Events published while the store refused were lost, as in a gap
      // between two subscriptions: drop now that the subscription is
      // confirmed, so that nothing published after the drop is missed.
      lock.unlock();
      try {
        on_gap();
      } catch (const std::exception& e) {
        log::Infow(w.failed, "error", e.what());
      }
      lock.lock();
    }
    cv_.wait(lock, [this] { return stopping_; });
    lock.unlock();
    // There is no subscription to close if Stop came while the store was still refusing.
    if (sub) sub->Close();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

Watchers& watchers() {
  static Watchers w;
  return w;
}

}  // namespace

errors::Error DialStore(const config::EntityRedis& redis) {
  // Binding comes first, as Dial works on the bound store. Below, a negative pool size is raised
  // to 0, because casting -1 to uint64_t would give 18446744073709551615.
  publish::Bind(publish::redisstore::New());
  return publish::Dial(
      {redis.Addr}, redis.Pwd,
      {publish::MaxConn(static_cast<uint64_t>(std::max<int64_t>(redis.PoolSize, 0))),
       publish::TimeOut(std::chrono::seconds(redis.PoolTimeout)),
       publish::DataBase(std::to_string(redis.DB))});
}

void WatchEvent(const WatchOptions& opts) {
  watchers().Start(opts);
}

void StopWatch() {
  watchers().Stop();
}

// Compares with the names in force at the time of the call, so they must not change while watchers
// run. An unknown channel is logged and drops nothing.
void DropAfterGap(std::string_view channel) {
  log::Warnw("change events may have been lost, cached rules dropped", "channel", channel);
  if (channel == funcEventKey()) {
    funcpoint::DropAll();
    funcaward::InitAwards();
  } else if (channel == limitEventKey()) {
    limit::DropAll();
  } else if (channel == domainEventKey) {
    domain::ResetAll();
  } else if (channel == contentEventKey) {
    content::ResetAllContents();
  } else if (channel == specialChannelEventKey) {
    content::ResetAllSpecialChannels();
  }
}

}  // namespace sharesrv::event
