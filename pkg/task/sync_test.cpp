#include "pkg/task/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, MutexHeldAcrossSuspensionsKeepsCountsExact) {
  Runtime rt({.threads = 4});
  Mutex mu;
  long counter = 0;  // guarded by mu
  constexpr int kTasks = 64, kRounds = 200;
  for (int t = 0; t < kTasks; ++t) {
    rt.Spawn([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lk(mu);
        long seen = counter;
        Yield();  // another task runs while this one holds the lock
        counter = seen + 1;
      }
    });
  }
  ASSERT_FALSE(rt.Shutdown(60s));
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(SyncTest, SemaphoreCapsWorkInFlight) {
  Runtime rt({.threads = 4});
  Semaphore slots(5);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int t = 0; t < 100; ++t) {
    rt.Spawn([&] {
      slots.Acquire();
      int now = running.fetch_add(1) + 1;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      SleepFor(1ms);
      running.fetch_sub(1);
      slots.Release();
      done.fetch_add(1);
    });
  }
  ASSERT_FALSE(rt.Shutdown(60s));
  EXPECT_EQ(done.load(), 100);
  EXPECT_LE(peak.load(), 5);
  EXPECT_EQ(slots.Available(), 5u);
}

TEST(SyncTest, SemaphoreTimeOutLeavesNoWaiterBehind) {
  Semaphore slots(0);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(slots.AcquireUntil(Clock::now() + 1ms));
  // A timed-out waiter that stayed queued would swallow this permit.
  slots.Release();
  EXPECT_TRUE(slots.TryAcquire());
}

TEST(SyncTest, CondVarNotifiesAndTimesOut) {
  Runtime rt({.threads = 2});
  Mutex mu;
  CondVar cv;
  bool ready = false;
  bool early = true, late = false;
  Event timed_out, done;
  rt.Spawn([&] {
    std::unique_lock lk(mu);
    early = cv.WaitUntil(lk, Clock::now() + 20ms, [&] { return ready; });
    timed_out.Set();
    late = cv.WaitUntil(lk, Clock::now() + 30s, [&] { return ready; });
    done.Set();
  });
  // Nobody notifies before the first wait is over, however late its timer
  // fires; the notifier needs the lock, so it comes within the second.
  ASSERT_TRUE(timed_out.WaitUntil(Clock::now() + 30s));
  rt.Spawn([&] {
    std::lock_guard lk(mu);
    ready = true;
    cv.NotifyAll();
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
  EXPECT_FALSE(early);
  EXPECT_TRUE(late);
}

// The primitives block plain threads the same way, so code can call them
// before it has moved onto tasks.
TEST(SyncTest, PrimitivesWorkBetweenPlainThreads) {
  Event ev;
  Mutex mu;
  int value = 0;
  std::thread t([&] {
    std::lock_guard lk(mu);
    value = 42;
    ev.Set();
  });
  EXPECT_TRUE(ev.WaitUntil(Clock::now() + 30s));
  t.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(Event().WaitUntil(Clock::now() + 5ms));
}

TEST(SyncTest, EventWakesTasksAndThreadsTogether) {
  Runtime rt({.threads = 2});
  Event go;
  std::atomic<int> woke{0};
  for (int i = 0; i < 50; ++i) {
    rt.Spawn([&] {
      if (go.WaitUntil(Clock::now() + 30s)) woke.fetch_add(1);
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (go.WaitUntil(Clock::now() + 30s)) woke.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(20ms);
  go.Set();
  for (auto& t : threads) t.join();
  ASSERT_FALSE(rt.Shutdown(60s));
  EXPECT_EQ(woke.load(), 54);
}

}  // namespace
}  // namespace sharesrv::task
