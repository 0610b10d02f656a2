#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

// A task that computes holds its thread, never its loop: the loop is handed
// to a spare thread, and comes back to its home thread afterwards.
namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

// The hog's bound: far above a hand-over, so that only a fault reaches it.
constexpr auto kSafetyCap = 30s;

struct HogRun {
  std::thread::id hog_thread, child_thread, after_thread;
  boost::asio::io_context* hog_io = nullptr;
  boost::asio::io_context* child_io = nullptr;
  boost::asio::io_context* sleeper_io = nullptr;
  bool both_while_hogging = false;
};

// On a runtime of two threads, a task spawned from the hog's loop starts
// and a 50 ms sleep on that loop ends while the hog still computes.
TEST(HandoverTest, ALongTaskDelaysOnlyItself) {
  // Explicit: the suite's one-thread run sets the defaults otherwise.
  Runtime rt({.threads = 2, .handover_after = kDefaultHandoverAfter});
  HogRun r;
  std::atomic<bool> child_started{false}, sleeper_woke{false};
  Event sleeping, done;
  rt.Spawn([&] {
    r.hog_io = &rt.Io();
    rt.Spawn([&] {  // homed on the hog's loop, which is not busy yet
      r.sleeper_io = &rt.Io();
      sleeping.Set();
      SleepFor(50ms);
      sleeper_woke.store(true);
    });
    sleeping.Wait();  // the sleeper's timer is armed before the hog starts
    rt.Spawn([&] {
      r.child_io = &rt.Io();
      r.child_thread = std::this_thread::get_id();
      child_started.store(true);
    });
    r.hog_thread = std::this_thread::get_id();  // where it computes
    const auto cap = Clock::now() + kSafetyCap;
    while (!(child_started.load() && sleeper_woke.load()) && Clock::now() < cap) {
    }
    r.both_while_hogging = child_started.load() && sleeper_woke.load();
    SleepFor(1ms);  // the loop goes back to its home thread
    r.after_thread = std::this_thread::get_id();
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + kSafetyCap + 30s));
  EXPECT_TRUE(r.both_while_hogging);
  EXPECT_GE(rt.Handovers(), 1u);
  // Both ran on the hog's loop, on another thread than the hog's.
  EXPECT_EQ(r.sleeper_io, r.hog_io);
  EXPECT_EQ(r.child_io, r.hog_io);
  EXPECT_NE(r.child_thread, r.hog_thread);
  // Once the hog has suspended, its home thread has its loop again (unless
  // a loaded machine held some other run past the hand-over time).
  if (rt.Handovers() == 1) {
    EXPECT_EQ(r.after_thread, r.hog_thread);
  }
  EXPECT_FALSE(rt.Shutdown(30s));
}

// A long task on the thread that took a loop over is handed over in turn:
// two hogs on one loop, one after the other, still leave its timers served.
TEST(HandoverTest, ASparesLongTaskIsHandedOverToo) {
  Runtime rt({.threads = 1, .handover_after = kDefaultHandoverAfter});
  std::atomic<bool> woke{false}, second_hogging{false};
  Event sleeping, done;
  std::atomic<bool> saw{false};
  rt.Spawn([&] {
    rt.Spawn([&] {
      sleeping.Set();
      // Wakes only once both hogs compute: its loop's timer is served by a
      // third thread then.
      while (!second_hogging.load()) SleepFor(1ms);
      woke.store(true);
    });
    sleeping.Wait();
    rt.Spawn([&] {  // runs on the spare once the first hog's loop is handed over
      second_hogging.store(true);
      const auto cap = Clock::now() + kSafetyCap;
      while (!woke.load() && Clock::now() < cap) {
      }
    });
    const auto cap = Clock::now() + kSafetyCap;
    while (!woke.load() && Clock::now() < cap) {
    }
    saw.store(woke.load());
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + kSafetyCap + 30s));
  EXPECT_TRUE(saw.load());
  EXPECT_GE(rt.Handovers(), 2u);
  EXPECT_FALSE(rt.Shutdown(kSafetyCap + 30s));
}

// A handler that a task defers to its loop waits, inside Asio, with the
// thread that ran the task until that thread's handler returns. When a
// spare's long task is handed over in turn, what it deferred reaches the
// loop's queue after the loop's new driver went to sleep with nothing to
// do: it must still run, without waiting for other work to wake the loop.
TEST(HandoverTest, WhatASparesLongTaskDefersStillRuns) {
  Runtime rt({.threads = 1, .handover_after = kDefaultHandoverAfter});
  std::atomic<bool> ran{false}, ran_while_hogging{false};
  Event done;
  rt.Spawn([&] {
    rt.Spawn([&] {  // runs on the spare the hog's loop is handed to
      const auto cap = Clock::now() + kSafetyCap;
      while (rt.Handovers() < 2 && Clock::now() < cap) {
      }
      boost::asio::defer(rt.Io(), [&] { ran.store(true); });
    });
    // Holds the home thread, so only a spare can run the deferred handler.
    const auto cap = Clock::now() + kSafetyCap;
    while (!ran.load() && Clock::now() < cap) {
    }
    ran_while_hogging.store(ran.load());
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + kSafetyCap + 30s));
  EXPECT_TRUE(ran_while_hogging.load());
  EXPECT_GE(rt.Handovers(), 2u);
  EXPECT_FALSE(rt.Shutdown(kSafetyCap + 30s));
}

// With hand-overs off, a long task keeps its loop (the watcher is the only
// thing that moves one).
TEST(HandoverTest, OffKeepsEveryLoopOnItsThread) {
  Runtime rt({.threads = 1, .handover_after = Clock::duration::zero()});
  Event done;
  std::atomic<bool> child_ran_during{false}, hog_over{false};
  rt.Spawn([&] {
    rt.Spawn([&] {
      child_ran_during.store(!hog_over.load());
      done.Set();
    });
    const auto until = Clock::now() + 50ms;
    while (Clock::now() < until) {
    }
    hog_over.store(true);
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
  EXPECT_FALSE(child_ran_during.load());
  EXPECT_EQ(rt.Handovers(), 0u);
}

}  // namespace
}  // namespace sharesrv::task
