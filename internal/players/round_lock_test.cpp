#include "internal/players/round_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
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
  EXPECT_EQ(RoundLock::Entries(), 0u);  // the last round out removed it
}

// A lock never released: the waiting task gives up at its bound and goes
// on without the lock, and the thread served other tasks meanwhile.
TEST(RoundLockOnTasks, WaiterTimesOutAtItsBound) {
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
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
  again.Unlock();
  EXPECT_EQ(RoundLock::Entries(), 0u);
}

// Waits (bounded) until `count` (RoundLock::RoundsOf: holding or waiting;
// RoundLock::WaitingOf: queued) says `n` for the player.
bool AwaitCount(size_t (*count)(std::string_view, std::string_view), std::string_view mch,
                std::string_view openid, size_t n) {
  const auto until = task::Clock::now() + kStepBound;
  while (count(mch, openid) != n) {
    if (task::Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A player with many rounds queued on its lock holds up no other player:
// while its lock is held and its rounds wait, a thousand other players
// each get theirs without waiting at all (a lock shared by players would
// make some of them wait).
TEST(RoundLockOnTasks, BusyPlayerHoldsUpNoOtherPlayer) {
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  constexpr size_t kQueued = 200;
  constexpr int kOthers = 1000;
  auto busy = std::make_unique<RoundLock>("1001", "o-busy");
  ASSERT_TRUE(busy->held());
  std::atomic<size_t> served{0};
  task::Event all_served;
  for (size_t i = 0; i < kQueued; ++i) {
    rt.Spawn([&] {
      RoundLock round("1001", "o-busy", 60s);
      EXPECT_TRUE(round.held());
      if (++served == kQueued) all_served.Set();
    });
  }
  ASSERT_TRUE(AwaitCount(RoundLock::RoundsOf, "1001", "o-busy", kQueued + 1));

  std::atomic<int> held{0};
  task::Event others_done;
  rt.Spawn([&] {
    for (int i = 0; i < kOthers; ++i) {
      RoundLock other("1001", "o-other-" + std::to_string(i), 0ms);
      held += other.held();
    }
    others_done.Set();
  });
  ASSERT_TRUE(others_done.WaitUntil(task::Clock::now() + kStepBound));
  EXPECT_EQ(held.load(), kOthers);
  EXPECT_EQ(served.load(), 0u);  // the busy player's rounds still wait
  EXPECT_EQ(RoundLock::RoundsOf("1001", "o-busy"), kQueued + 1);
  EXPECT_EQ(RoundLock::Entries(), 1u);  // the others' entries are gone

  busy.reset();
  ASSERT_TRUE(all_served.WaitUntil(task::Clock::now() + kStepBound));
  EXPECT_FALSE(rt.Shutdown(10s));
  EXPECT_EQ(RoundLock::Entries(), 0u);
}

// A player's rounds get its lock in the order they asked for it.
TEST(RoundLockOnTasks, RoundsOfAPlayerAreServedInArrivalOrder) {
  task::Runtime rt({.threads = 2});
  constexpr int kRounds = 20;
  auto first = std::make_unique<RoundLock>("1001", "o-fifo");
  ASSERT_TRUE(first->held());
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  task::Event done;
  for (int i = 0; i < kRounds; ++i) {
    rt.Spawn([&, i] {
      RoundLock round("1001", "o-fifo", 60s);
      EXPECT_TRUE(round.held());
      std::lock_guard lock(mu);
      order.push_back(i);
      if (order.size() == kRounds) done.Set();
    });
    // The next round asks only once this one is queued.
    ASSERT_TRUE(AwaitCount(RoundLock::WaitingOf, "1001", "o-fifo", static_cast<size_t>(i) + 1));
  }
  first.reset();
  ASSERT_TRUE(done.WaitUntil(task::Clock::now() + kStepBound));
  EXPECT_FALSE(rt.Shutdown(10s));
  std::vector<int> want(kRounds);
  for (int i = 0; i < kRounds; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(RoundLock::Entries(), 0u);
}

// Keys no row can have never enter the table, however long.
TEST(RoundLock, KeysThatCannotBeStoredGetNoEntry) {
  const std::string cases[][2] = {
      {"1001", ""},
      {"1001", std::string(1 << 20, 'o')},
      {"1001", std::string(1 << 20, '\x80')},  // no character starts: only the bytes tell
      {std::string(65, '1'), "o-long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0].size() + c[1].size());
    RoundLock lock(c[0], c[1], 0ms);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(RoundLock::Entries(), 0u);
  }
  RoundLock longest(std::string(64, '1'), std::string(128, 'o'), 0ms);
  EXPECT_TRUE(longest.held());
  EXPECT_EQ(RoundLock::Entries(), 1u);
}

}  // namespace
}  // namespace sharesrv::players
