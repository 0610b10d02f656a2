#include "internal/players/round_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::players {
namespace {

using namespace std::chrono_literals;

// Bound on the test's own waits: far above what each step needs, so that a
// task stuck behind a blocked thread fails the test instead of hanging it.
constexpr auto kStepBound = 30s;

// On a runtime of one thread, a round waiting for the player's lock
// suspends its task: the holder (another task) and an unrelated task still
// run on that thread, and the release hands the lock to the waiter.
TEST(RoundLockOnTasks, WaiterSuspendsAndGetsTheLockWhenReleased) {
  task::Runtime rt({.threads = 1});
  task::Event holding, release, waiting, third_ran, waiter_done;
  std::atomic<bool> got{false};
  std::atomic<bool> got_before_release{false};

  rt.Spawn([&] {
    RoundLock first("1001", "o-task-holder");
    ASSERT_TRUE(first.held());
    holding.Set();
    release.Wait();  // holds the player's lock across a suspension
  });
  ASSERT_TRUE(holding.WaitUntil(task::Clock::now() + kStepBound));
  rt.Spawn([&] {
    waiting.Set();
    RoundLock next("1001", "o-task-holder", 60s);
    got = next.held();
    waiter_done.Set();
  });
  ASSERT_TRUE(waiting.WaitUntil(task::Clock::now() + kStepBound));
  // Queued behind the waiter on the only thread: runs only if the waiter
  // left the thread.
  rt.Spawn([&] {
    got_before_release = got.load();
    third_ran.Set();
  });
  ASSERT_TRUE(third_ran.WaitUntil(task::Clock::now() + kStepBound))
      << "the waiting round held the runtime's only thread";
  EXPECT_FALSE(got_before_release.load());
  EXPECT_FALSE(waiter_done.IsSet());

  release.Set();
  ASSERT_TRUE(waiter_done.WaitUntil(task::Clock::now() + kStepBound))
      << "the release did not wake the waiting round";
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(rt.Shutdown(10s));
}

// A lock never released: the waiting task gives up at its bound and goes
// on without the lock, and the thread served other tasks meanwhile.
TEST(RoundLockOnTasks, WaiterTimesOutAtItsBound) {
  task::Runtime rt({.threads = 1});
  constexpr std::chrono::milliseconds kBound{200};
  RoundLock held_by_thread("1001", "o-task-never");
  ASSERT_TRUE(held_by_thread.held());

  task::Event started, other_ran, done;
  std::atomic<bool> got{true};
  std::atomic<bool> other_saw_done{true};
  task::Clock::duration waited{};
  rt.Spawn([&] {
    started.Set();
    const auto t0 = task::Clock::now();
    RoundLock late("1001", "o-task-never", kBound);
    waited = task::Clock::now() - t0;
    got = late.held();
    done.Set();
  });
  ASSERT_TRUE(started.WaitUntil(task::Clock::now() + kStepBound));
  rt.Spawn([&] {
    other_saw_done = done.IsSet();
    other_ran.Set();
  });
  ASSERT_TRUE(other_ran.WaitUntil(task::Clock::now() + kStepBound))
      << "the timed wait held the runtime's only thread";
  EXPECT_FALSE(other_saw_done.load());
  ASSERT_TRUE(done.WaitUntil(task::Clock::now() + kStepBound));
  EXPECT_FALSE(got.load());
  EXPECT_GE(waited, kBound);
  EXPECT_FALSE(rt.Shutdown(10s));

  // The timed-out waiter left nothing behind: the release frees the lock.
  held_by_thread.Unlock();
  RoundLock again("1001", "o-task-never", 50ms);
  EXPECT_TRUE(again.held());
}

}  // namespace
}  // namespace sharesrv::players
