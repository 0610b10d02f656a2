// A task that computes, and what it holds up: on a runtime of two threads,
// one task spins for HOG_MS (2,000) on its loop. Just before it starts,
// a task on that loop begins a 50 ms sleep; as it starts, it spawns a task
// from its loop. Prints, per round, how long the spawned task took to start
// and how late the sleep ended, with hand-overs on (kDefaultHandoverAfter) and off
// (every loop keeps its thread, as before hand-overs).
//
//   build/bench/hog_bench [rounds=5] [hog_ms=2000]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace task = sharesrv::task;
using namespace std::chrono_literals;
using task::Clock;

namespace {

struct Round {
  double spawn_ms;  // spawn to the child's start
  double late_ms;   // the sleep's end past its 50 ms
};

Round Once(task::Runtime& rt, Clock::duration hog) {
  Round r{};
  task::Event sleeping, done;
  std::atomic<int64_t> woke_at{0}, started_at{0};
  Clock::time_point sleep_end{}, spawned{};
  rt.Spawn([&] {
    rt.Spawn([&] {
      sleep_end = Clock::now() + 50ms;
      sleeping.Set();
      task::SleepUntil(sleep_end);
      woke_at.store(Clock::now().time_since_epoch().count());
    });
    sleeping.Wait();
    spawned = Clock::now();
    rt.Spawn([&] { started_at.store(Clock::now().time_since_epoch().count()); });
    const auto until = Clock::now() + hog;
    while (Clock::now() < until) {
    }
    done.Set();
  });
  done.Wait();
  while (woke_at.load() == 0 || started_at.load() == 0) task::SleepFor(1ms);
  auto at = [](int64_t t) { return Clock::time_point(Clock::duration(t)); };
  r.spawn_ms = std::chrono::duration<double, std::milli>(at(started_at.load()) - spawned).count();
  r.late_ms = std::chrono::duration<double, std::milli>(at(woke_at.load()) - sleep_end).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto hog = std::chrono::milliseconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000);
  for (bool handover : {true, false}) {
    task::RuntimeOptions opts{.threads = 2, .handover_after = task::kDefaultHandoverAfter};
    if (!handover) opts.handover_after = Clock::duration::zero();
    task::Runtime rt(opts);
    std::vector<Round> got;
    for (int i = 0; i < rounds; ++i) got.push_back(Once(rt, hog));
    double worst_spawn = 0, worst_late = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      std::printf("handover %-3s round %zu: spawned task started after %8.3f ms, 50 ms sleep ended %8.3f ms late\n",
                  handover ? "on" : "off", i + 1, got[i].spawn_ms, got[i].late_ms);
      worst_spawn = std::max(worst_spawn, got[i].spawn_ms);
      worst_late = std::max(worst_late, got[i].late_ms);
    }
    std::printf("handover %-3s worst of %d (hog %lld ms): start %.3f ms, sleep %.3f ms (50 ms + %.3f), handovers %llu, handover_after %.1f ms\n",
                handover ? "on" : "off", rounds, static_cast<long long>(hog.count()), worst_spawn,
                50 + worst_late, worst_late, static_cast<unsigned long long>(rt.Handovers()),
                std::chrono::duration<double, std::milli>(rt.Options().handover_after).count());
    (void)rt.Shutdown(30s);
  }
}
