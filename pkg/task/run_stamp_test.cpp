#include "pkg/task/run_stamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

// Every way a task may suspend gives it a new stamp; a wait that returns
// at once (its event already set, its deadline past) is no suspension and
// keeps it. The MySQL pool skips a liveness poll on an unchanged stamp, so
// a suspension that kept it would let a closed connection through unseen.
TEST(RunStampTest, ChangesAtEverySuspensionAndOnlyThere) {
  struct Case {
    std::string name;
    std::function<void()> step;
    bool suspends;
  };
  Event set;
  set.Set();
  const std::vector<Case> cases = {
      {"yield", [] { Yield(); }, true},
      {"sleep", [] { SleepFor(1ms); }, true},
      {"park woken by another task",
       [] {
         auto e = std::make_shared<Event>();  // Set may still be returning
         Runtime::Current()->Spawn([e] { e->Set(); });
         e->Wait();
       },
       true},
      {"wait on an event already set", [&set] { set.Wait(); }, false},
      {"park with a deadline already past",
       [] { (void)ParkUntil(Clock::now() - 1ms); },
       false},
      {"computation", [] { std::vector<int> v(1000, 1); (void)v; }, false},
  };
  Runtime rt({.threads = 2});
  for (const Case& c : cases) {
    uint64_t before = 0, after = 0, again = 0;
    Event done;
    rt.Spawn([&] {
      before = RunStamp();
      c.step();
      after = RunStamp();
      again = RunStamp();
      done.Set();
    });
    ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s)) << c.name;
    EXPECT_NE(before, 0u) << c.name;
    EXPECT_EQ(after, again) << c.name;
    EXPECT_EQ(before != after, c.suspends) << c.name;
  }
  ASSERT_FALSE(rt.Shutdown(10s));
}

// No two runs share a stamp: many tasks on several threads, each
// suspending many times.
TEST(RunStampTest, NoTwoRunsShareAStamp) {
  constexpr int kTasks = 32, kRounds = 50;
  Runtime rt({.threads = 4});
  std::mutex mu;
  std::vector<uint64_t> seen;
  for (int t = 0; t < kTasks; ++t) {
    rt.Spawn([&] {
      std::vector<uint64_t> mine;
      for (int i = 0; i < kRounds; ++i) {
        mine.push_back(RunStamp());
        Yield();
      }
      std::lock_guard lk(mu);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  ASSERT_FALSE(rt.Shutdown(30s));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kTasks * kRounds));
  std::set<uint64_t> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size());
  EXPECT_EQ(distinct.count(0), 0u);
}

TEST(RunStampTest, PlainThreadHasNone) {
  EXPECT_EQ(RunStamp(), 0u);
}

}  // namespace
}  // namespace sharesrv::task
