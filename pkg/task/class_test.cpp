#include "pkg/task/class.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

// Many tasks, each naming its own class, on several threads and across
// suspensions: a task only ever sees its own class, whichever thread it
// resumes on.
TEST(ClassTest, EachTaskKeepsItsOwnClassAcrossSuspensions) {
  Runtime rt({.threads = 4});
  constexpr int kTasks = 64, kRounds = 20;
  std::atomic<int> wrong{0}, done{0};
  for (int t = 0; t < kTasks; ++t) {
    rt.Spawn([&, t] {
      if (!Class().empty()) wrong.fetch_add(1);  // a new task has none
      // Eight names: the lanes' table is the process's, shared with the
      // tests below.
      std::string mine = "method-" + std::to_string(t % 8);
      SetClass(mine);
      for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
          Yield();
        } else {
          SleepFor(100us);
        }
        if (Class() != mine) wrong.fetch_add(1);
      }
      SetClass("");
      if (!Class().empty()) wrong.fetch_add(1);
      done.fetch_add(1);
    });
  }
  ASSERT_FALSE(rt.Shutdown(60s));
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ClassTest, PlainThreadHasNoClass) {
  std::thread([] {
    SetClass("ignored");
    EXPECT_TRUE(Class().empty());
  }).join();
}

// A class set by one task is not inherited by the tasks it starts.
TEST(ClassTest, SpawnedTaskStartsWithoutClass) {
  Runtime rt({.threads = 2});
  std::atomic<bool> child_empty{false};
  rt.Spawn([&] {
    SetClass("parent");
    Runtime::Current()->Spawn([&] { child_empty = Class().empty(); });
  });
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_TRUE(child_empty.load());
}

// A task started with a class has it from its first instruction.
TEST(ClassTest, SpawnNamesTheClass) {
  Runtime rt({.threads = 2});
  std::string seen;
  rt.Spawn([&] { seen = std::string(Class()); }, "GetLimit");
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_EQ(seen, "GetLimit");
}

// A burst of one class's ready tasks does not queue another class's
// wake-up behind all of them: on one thread, with 200 tasks of one class
// yielding in turn, a task of another class woken by one of them runs after
// about one of theirs. In arrival order it would wait for all 200. The
// wake-up comes from the runtime's own thread, so that no other thread's
// timing enters the count.
TEST(ClassTest, ReadyTasksRunFairlyByClass) {
  // One thread throughout: no hand-over of the loop to a spare.
  Runtime rt({.threads = 1, .handover_after = Clock::duration::zero()});
  constexpr int kBurst = 200, kRounds = 50;
  int runs = 0, woken_at = 0;  // one thread: no lock needed
  bool stop = false;
  Event go, done;
  int waited_runs = -1;
  rt.Spawn(
      [&] {
        go.Wait();
        waited_runs = runs - woken_at;
        stop = true;
        done.Set();
      },
      "probe");
  for (int i = 0; i < kBurst; ++i) {
    rt.Spawn(
        [&] {
          for (int r = 0; r < kRounds && !stop; ++r) {
            // Wake the probe while the burst is in full flow.
            if (++runs == 2 * kBurst) {
              woken_at = runs;
              go.Set();
            }
            Yield();
          }
        },
        "burst");
  }
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_GE(waited_runs, 0);
  EXPECT_LE(waited_runs, 5) << "the woken task waited behind the burst's queued tasks";
}

// A task of a class with nothing else queued runs next, ahead of the busy
// classes' queued tasks: a request of a quiet method is neither started
// nor woken behind one task of each busy method. One thread, two busy
// classes yielding in turn; the probe is started (spawned) or woken by a
// task of one of them, and no busy task may run before it does.
TEST(ClassTest, AQuietClassRunsNext) {
  for (const bool spawn : {true, false}) {
    SCOPED_TRACE(spawn ? "spawned" : "woken");
    Runtime rt({.threads = 1, .handover_after = Clock::duration::zero()});
    constexpr int kBurst = 20, kRounds = 10;
    int runs = 0, woken_at = 0, waited_runs = -1;  // one thread: no lock needed
    Event go;
    auto probe = [&] { waited_runs = runs - woken_at; };
    if (!spawn) {
      rt.Spawn(
          [&] {
            go.Wait();
            probe();
          },
          "quiet");
    }
    for (int i = 0; i < kBurst; ++i) {
      rt.Spawn(
          [&, i] {
            for (int r = 0; r < kRounds; ++r) {
              if (++runs == kBurst) {  // every busy task is queued by now
                woken_at = runs;
                if (spawn) {
                  Runtime::Current()->Spawn(probe, "quiet");
                } else {
                  go.Set();
                }
              }
              Yield();
            }
          },
          i % 2 == 0 ? "busy-a" : "busy-b");
    }
    ASSERT_FALSE(rt.Shutdown(30s));
    EXPECT_EQ(waited_runs, 0) << "the quiet class's task waited behind busy ones";
  }
}

// Quiet classes taking the front cannot starve the busy ones: two tasks of
// classes of their own wake each other without end, each time as a quiet
// class, while tasks of a busy class yield in turn. The busy class still
// gets at least one run in three (every jump to the front needs a run in
// turn first: the pair's two lanes and the busy one), and finishes.
TEST(ClassTest, QuietClassesWakingEachOtherDoNotStarveTheBusy) {
  Runtime rt({.threads = 1, .handover_after = Clock::duration::zero()});
  constexpr int kBusy = 10, kRounds = 50, kCap = 100 * kBusy * kRounds;
  // pair_runs_beside: the pair's runs once the busy class has run.
  int busy_runs = 0, pair_runs = 0, pair_runs_beside = 0;  // one thread: no lock needed
  bool busy_done = false;
  Waker wakers[2];
  std::function<void(int)> side = [&](int me) {
    wakers[me] = CurrentWaker();
    if (me == 0) {
      // The other side starts once this one's waker is set.
      Runtime::Current()->Spawn([&] { side(1); }, "pong");
      Park();
    }
    while (!busy_done && pair_runs < kCap) {
      ++pair_runs;
      if (busy_runs > 0) ++pair_runs_beside;
      wakers[1 - me].Wake();
      Park();
    }
    wakers[1 - me].Wake();  // lets the other side see the end
  };
  rt.Spawn([&] { side(0); }, "ping");
  int busy_left = kBusy;
  for (int i = 0; i < kBusy; ++i) {
    rt.Spawn(
        [&] {
          for (int r = 0; r < kRounds; ++r) {
            ++busy_runs;
            Yield();
          }
          if (--busy_left == 0) busy_done = true;
        },
        "busy");
  }
  ASSERT_FALSE(rt.Shutdown(60s));
  EXPECT_TRUE(busy_done) << "the pair took " << pair_runs << " runs, the busy class " << busy_runs;
  // Two of the pair's runs per busy run, and some slack for the busy
  // tasks' start (spawned from this thread while the pair runs).
  EXPECT_LE(pair_runs_beside, 2 * busy_runs + 2 * kBusy);
}

// The lanes are bounded: the first classes named get a lane each, for good,
// on every thread; once they are taken, further classes share lane 0 with
// the tasks that name none. In a child process, since filling the table
// would merge the lanes of every later test.
bool LanesBoundedAndStable() {
  bool ok = detail::LaneOf("") == 0;
  std::vector<uint32_t> lanes;
  for (uint32_t i = 0; i < detail::kLanes + 10; ++i) {
    lanes.push_back(detail::LaneOf("lane-test-" + std::to_string(i)));
  }
  std::set<uint32_t> distinct;
  bool full = false;
  for (uint32_t lane : lanes) {
    if (lane == 0) {
      full = true;
      continue;
    }
    // No lane after the lanes ran out; no lane shared; none out of range.
    ok = ok && !full && lane < detail::kLanes && distinct.insert(lane).second;
  }
  ok = ok && full;
  std::thread([&] {
    for (uint32_t i = 0; i < lanes.size(); ++i) {
      ok = ok && detail::LaneOf("lane-test-" + std::to_string(i)) == lanes[i];
    }
  }).join();
  return ok;
}

TEST(ClassDeathTest, LanesAreBoundedAndStable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(LanesBoundedAndStable() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sharesrv::task
