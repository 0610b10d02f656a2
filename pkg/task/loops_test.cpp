#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

// Each runtime thread runs a loop of its own, and a task keeps to its home
// loop: these tests pin down where tasks start and where they resume. They
// turn hand-overs off (handover_test.cpp covers those): a loaded machine
// can hold a run past the hand-over time, and a spare would then run the
// loop on another thread.
namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr Clock::duration kNoHandover = Clock::duration::zero();

// Where the calling code runs: its thread and the loop Io() names there.
struct Place {
  std::thread::id thread;
  asio::io_context* io = nullptr;
  bool operator==(const Place&) const = default;
};

Place Here(Runtime& rt) {
  return {std::this_thread::get_id(), &rt.Io()};
}

void AwaitLoopOrFail(Event& done, const char* what) {
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s)) << what << " did not finish";
}

TEST(RuntimeLoopsTest, NextIoVisitsEveryLoopInTurn) {
  Runtime rt({.threads = 3, .handover_after = kNoHandover});
  std::vector<asio::io_context*> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(&rt.NextIo());
  EXPECT_EQ(std::set<asio::io_context*>(seen.begin(), seen.end()).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], seen[i + 3]);
  for (auto* io : seen) EXPECT_TRUE(rt.Owns(*io));
  asio::io_context foreign;
  EXPECT_FALSE(rt.Owns(foreign));
  // Off the runtime's threads Io() is always the same loop.
  EXPECT_EQ(&rt.Io(), &rt.Io());
  EXPECT_TRUE(rt.Owns(rt.Io()));
  EXPECT_EQ(rt.SharedIo().get(), &rt.Io());
}

// A task spawned from a loop's thread (a socket handler, another task)
// starts on that loop, and Io() there names it.
TEST(RuntimeLoopsTest, SpawnFromALoopThreadHomesTheTaskThere) {
  Runtime rt({.threads = 3, .handover_after = kNoHandover});
  std::vector<asio::io_context*> loops = {&rt.NextIo(), &rt.NextIo(), &rt.NextIo()};
  std::vector<asio::io_context*> got(loops.size());
  std::vector<asio::io_context*> shared(loops.size());
  Semaphore ended(0);
  for (size_t i = 0; i < loops.size(); ++i) {
    asio::post(*loops[i], [&, i] {
      rt.Spawn([&, i] {
        got[i] = &rt.Io();
        shared[i] = rt.SharedIo().get();
        ended.Release();
      });
    });
  }
  for (size_t i = 0; i < loops.size(); ++i) ASSERT_TRUE(ended.AcquireUntil(Clock::now() + 30s));
  EXPECT_EQ(got, loops);
  EXPECT_EQ(shared, loops);
}

// Children of a task share its loop while it is not much busier than the
// others, and every kind of wake-up (a timer, a yield, a plain thread)
// resumes them there.
TEST(RuntimeLoopsTest, TasksSpawnedOnARuntimeThreadStayOnItsLoop) {
  Runtime rt({.threads = 3, .handover_after = kNoHandover});
  constexpr int kChildren = 8;  // the parent's loop stays within the slack
  Place parent;
  std::vector<std::vector<Place>> seen(kChildren);  // each child writes its own
  Semaphore ended(0);
  rt.Spawn([&] {
    parent = Here(rt);
    for (int i = 0; i < kChildren; ++i) {
      rt.Spawn([&, i] {
        seen[i].push_back(Here(rt));
        SleepFor(1ms);
        seen[i].push_back(Here(rt));
        Yield();
        seen[i].push_back(Here(rt));
        auto woken = std::make_shared<Event>();  // the waking thread may outlive this frame
        std::thread([woken] { woken->Set(); }).detach();
        woken->Wait();
        seen[i].push_back(Here(rt));
        ended.Release();
      });
    }
  });
  for (int i = 0; i < kChildren; ++i) ASSERT_TRUE(ended.AcquireUntil(Clock::now() + 30s));
  EXPECT_TRUE(rt.Owns(*parent.io));
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(seen[i].size(), 4u);
    for (const auto& p : seen[i]) EXPECT_EQ(p, parent);
  }
}

// One task spawning many (an RPC connection reading a peer's many calls)
// does not keep them all on its thread: once its loop has more than a few
// tasks beyond the others, new ones go to the next loop in turn.
TEST(RuntimeLoopsTest, SpawnsFromABusyLoopSpreadOverTheOthers) {
  Runtime rt({.threads = 3, .handover_after = kNoHandover});
  constexpr int kChildren = 90;
  Place parent;
  std::vector<Place> homes(kChildren);  // each child writes its own
  Semaphore started(0), ended(0);
  Event go;
  rt.Spawn([&] {
    parent = Here(rt);
    for (int i = 0; i < kChildren; ++i) {
      rt.Spawn([&, i] {
        homes[i] = Here(rt);
        started.Release();
        go.Wait();  // every child lives until all are spawned
        ended.Release();
      });
    }
  });
  for (int i = 0; i < kChildren; ++i) ASSERT_TRUE(started.AcquireUntil(Clock::now() + 30s));
  go.Set();
  for (int i = 0; i < kChildren; ++i) ASSERT_TRUE(ended.AcquireUntil(Clock::now() + 30s));
  std::map<std::thread::id, int> per_thread;
  for (const auto& h : homes) ++per_thread[h.thread];
  EXPECT_EQ(per_thread.size(), 3u);
  for (const auto& [thread, n] : per_thread) {
    // About 36 on the parent's thread (the others' 27 and the slack), 27
    // on each other; never all of them on one.
    EXPECT_GE(n, kChildren / 3 - 12);
    EXPECT_LE(n, kChildren / 3 + 12) << (thread == parent.thread ? "the parent's thread" : "");
  }
}

// Only a busy class's spawns move to a less busy loop: a task of a class
// with few tasks on the loop (a quiet method's request, read beside another
// method's burst) starts where it was spawned, however many tasks of other
// classes the loop holds. Here the parent's loop holds about 30 parked
// tasks of one class, the other loop none.
TEST(RuntimeLoopsTest, AQuietClassStaysOnItsBusyLoop) {
  Runtime rt({.threads = 2, .handover_after = kNoHandover});
  constexpr int kCrowd = 60;
  Place parent, quiet;
  std::atomic<int> away{0};
  Semaphore started(0), ended(0);
  Event release, quiet_done;
  rt.Spawn([&] {
    parent = Here(rt);
    for (int i = 0; i < kCrowd; ++i) {
      rt.Spawn(
          [&] {
            const bool home = Here(rt) == parent;
            if (!home) away.fetch_add(1);
            started.Release();
            if (home) release.Wait();  // the others end at once
            ended.Release();
          },
          "crowd");
    }
    for (int i = 0; i < kCrowd; ++i) ASSERT_TRUE(started.AcquireUntil(Clock::now() + 30s));
    // Let the other loop's crowd finish ending (their count drops after
    // their bodies return).
    SleepFor(20ms);
    rt.Spawn(
        [&] {
          quiet = Here(rt);
          quiet_done.Set();
        },
        "quiet-method");
  });
  AwaitLoopOrFail(quiet_done, "the quiet task");
  release.Set();
  for (int i = 0; i < kCrowd; ++i) ASSERT_TRUE(ended.AcquireUntil(Clock::now() + 30s));
  EXPECT_GT(away.load(), 0) << "the crowd spread";
  EXPECT_LT(away.load(), kCrowd / 2 + 5);
  EXPECT_EQ(quiet, parent) << "the quiet class's task moved to the other loop";
}

// Two tasks on different loops wake each other in turn: each resumes on its
// own loop every time, never on the waker's.
TEST(RuntimeLoopsTest, TaskWokenFromAnotherLoopResumesOnItsHomeLoop) {
  Runtime rt({.threads = 2, .handover_after = kNoHandover});
  constexpr int kRounds = 200;
  Event ping, pong, ready_a, ready_b;
  Place home_a, home_b;
  std::atomic<int> strays{0};
  Semaphore ended(0);
  // From outside the runtime, spawns go to the loops in turn.
  rt.Spawn([&] {
    home_a = Here(rt);
    ready_a.Set();
    for (int i = 0; i < kRounds; ++i) {
      ping.Wait();
      ping.Reset();
      if (!(Here(rt) == home_a)) strays.fetch_add(1);
      pong.Set();
    }
    ended.Release();
  });
  rt.Spawn([&] {
    home_b = Here(rt);
    ready_b.Set();
    for (int i = 0; i < kRounds; ++i) {
      ping.Set();
      pong.Wait();
      pong.Reset();
      if (!(Here(rt) == home_b)) strays.fetch_add(1);
    }
    ended.Release();
  });
  AwaitLoopOrFail(ready_a, "task a");
  AwaitLoopOrFail(ready_b, "task b");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ended.AcquireUntil(Clock::now() + 30s));
  EXPECT_NE(home_a.thread, home_b.thread);
  EXPECT_NE(home_a.io, home_b.io);
  EXPECT_EQ(strays.load(), 0);
}

}  // namespace
}  // namespace sharesrv::task
