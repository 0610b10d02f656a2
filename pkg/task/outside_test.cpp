/*
 * Checks the process-wide gauges for live tasks and outside threads. Both tests take a first
 * reading, hold their tasks or threads on an Event so that the counts stand still, compare, then
 * set the Event and expect the first reading again. They compare differences because the whole
 * process shares these counts.
 */
#include "pkg/task/outside.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; the counts move on other threads.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = Clock::now() + 30s;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LiveTasks, CountsParkedTasksOfEveryRuntime) {
  const int64_t before = LiveTasks();
  Runtime a({.threads = 2});
  Runtime b({.threads = 1});
  Event release;
  std::atomic<int> parked{0};
  constexpr int kEach = 20;
  for (Runtime* rt : {&a, &b}) {
    for (int i = 0; i < kEach; ++i) {
      rt->Spawn([&] {
        parked.fetch_add(1);
        release.Wait();
      });
    }
  }
  // No task can end before release is set, so once all 40 are parked the count stays 40 above the
  // first reading.
  ASSERT_TRUE(Eventually([&] { return parked.load() == 2 * kEach; }));
  EXPECT_EQ(LiveTasks() - before, 2 * kEach);
  release.Set();
  // A task can still be counted just after its wait returns, so both runtimes shut down before the
  // last reading.
  ASSERT_FALSE(a.Shutdown(30s));
  ASSERT_FALSE(b.Shutdown(30s));
  EXPECT_EQ(LiveTasks(), before);
}

TEST(OutsideThread, CountsAndNamesWhileTheGuardLives) {
  const int64_t before = OutsideThreadCount();
  Event release;
  std::atomic<int> started{0};
  auto body = [&](const char* name) {
    OutsideThread guard(name);
    started.fetch_add(1);
    release.Wait();  // a plain thread: blocks it
  };
  std::thread t1(body, "test watcher");
  std::thread t2(body, "test watcher");
  std::thread t3(body, "test poller");
  // Each guard is built before started goes up, so at 3 all the names are registered.
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(OutsideThreadCount() - before, 3);
  auto names = OutsideThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "test watcher"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "test poller"), 1);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  release.Set();
  // The guard goes as the body returns, so after the joins no name is left.
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(OutsideThreadCount(), before);
  names = OutsideThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "test watcher"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "test poller"), 0);
}

}  // namespace
}  // namespace sharesrv::task
