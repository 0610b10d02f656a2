#include "pkg/log/output_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::log {
namespace {

using namespace std::chrono_literals;

// An output that records what it is handed and can be stalled.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool stalled = false;
  int in_call = 0;  // calls waiting in the stall

  OutputQueue::Output Fn() {
    return [this](std::string_view s) {
      std::unique_lock lock(mu);
      ++in_call;
      cv.notify_all();
      cv.wait(lock, [&] { return !stalled; });
      --in_call;
      calls.emplace_back(s);
    };
  }
  void Stall(bool on) {
    std::lock_guard lock(mu);
    stalled = on;
    cv.notify_all();
  }
  bool WaitInCall() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return in_call > 0; });
  }
  std::string Joined() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& c : calls) all += c;
    return all;
  }
};

std::string Entry(int thread, int i) {
  return std::to_string(thread) + ":" + std::to_string(i) + "\n";
}

TEST(OutputQueue, EntriesGoOutWholeAndInOrderPerCaller) {
  for (bool per_line : {false, true}) {
    Recorder rec;
    {
      OutputQueue q(rec.Fn(), {.capacity = 4096, .full_wait = 30s, .per_line = per_line});
      constexpr int kThreads = 4, kEach = 2000;
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Push(Entry(t, i)));
        });
      }
      for (auto& t : ts) t.join();
      q.Drain();
      std::string all = rec.Joined();
      EXPECT_EQ(q.Dropped(), 0u);
      // Every line is one whole entry; each caller's entries keep their order.
      std::vector<int> next(kThreads, 0);
      size_t at = 0, lines = 0;
      while (at < all.size()) {
        size_t nl = all.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(at, nl - at);
        int t = std::stoi(line.substr(0, line.find(':')));
        int i = std::stoi(line.substr(line.find(':') + 1));
        EXPECT_EQ(i, next[t]++) << line;
        at = nl + 1;
        ++lines;
      }
      EXPECT_EQ(lines, size_t{kThreads * kEach});
      if (per_line) {
        std::lock_guard lock(rec.mu);
        for (const auto& c : rec.calls) EXPECT_EQ(c.find('\n'), c.size() - 1) << c;
      }
    }
  }
}

// A stalled output holds no caller: what does not fit is dropped at once
// and counted; what fit goes out once the output moves.
TEST(OutputQueue, StalledOutputDropsTheSurplusWithoutWaiting) {
  Recorder rec;
  OutputQueue q(rec.Fn(), {.capacity = 100});
  rec.Stall(true);
  ASSERT_TRUE(q.Push("first\n"));
  ASSERT_TRUE(rec.WaitInCall());  // the writer is stuck in the output
  int accepted = 0, refused = 0;
  for (int i = 0; i < 50; ++i) (q.Push("0123456789\n") ? accepted : refused)++;
  EXPECT_EQ(accepted, 9);  // 99 of 100 bytes
  EXPECT_EQ(refused, 41);
  EXPECT_EQ(q.Dropped(), 41u);
  rec.Stall(false);
  q.Drain();
  std::string want = "first\n";
  for (int i = 0; i < 9; ++i) want += "0123456789\n";
  EXPECT_EQ(rec.Joined(), want);
}

// With a wait for room, a caller gets in once the output moves.
TEST(OutputQueue, FullQueueWaitsForRoomWhenAsked) {
  Recorder rec;
  OutputQueue q(rec.Fn(), {.capacity = 20, .full_wait = 30s});
  rec.Stall(true);
  ASSERT_TRUE(q.Push("a\n"));
  ASSERT_TRUE(rec.WaitInCall());
  ASSERT_TRUE(q.Push("0123456789012345678\n"));  // fills the queue
  std::atomic<bool> in{false};
  std::thread caller([&] { in.store(q.Push("late\n")); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(in.load());  // still waiting for room
  rec.Stall(false);
  caller.join();
  EXPECT_TRUE(in.load());
  q.Drain();
  EXPECT_EQ(rec.Joined(), "a\n0123456789012345678\nlate\n");
  EXPECT_EQ(q.Dropped(), 0u);
}

// On a task the wait for room suspends the task, not its thread: another
// task of the same one-thread runtime runs meanwhile and reuses the buffer
// the waiting entry came from, which must not change what is written.
TEST(OutputQueue, OnATaskAFullQueueSuspendsTheTaskNotItsThread) {
  Recorder rec;
  OutputQueue q(rec.Fn(), {.capacity = 20, .full_wait = 30s});
  rec.Stall(true);
  ASSERT_TRUE(q.Push("a\n"));
  ASSERT_TRUE(rec.WaitInCall());
  ASSERT_TRUE(q.Push("0123456789012345678\n"));  // fills the queue

  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  std::string shared_line = "late\n";  // as the logger's per-thread line buffer
  task::Event waiting, other_ran, pushed;
  std::atomic<bool> in{false};
  rt.Spawn([&] {
    waiting.Set();
    in.store(q.Push(shared_line));
    pushed.Set();
  });
  rt.Spawn([&] {
    waiting.Wait();
    shared_line = "other\n";
    task::SleepFor(1ms);
    other_ran.Set();
  });
  ASSERT_TRUE(other_ran.WaitUntil(task::Clock::now() + 30s)) << "the runtime's thread was held";
  EXPECT_FALSE(pushed.IsSet());
  rec.Stall(false);
  ASSERT_TRUE(pushed.WaitUntil(task::Clock::now() + 30s));
  EXPECT_TRUE(in.load());
  q.Drain();
  EXPECT_EQ(rec.Joined(), "a\n0123456789012345678\nlate\n");
  EXPECT_EQ(q.Dropped(), 0u);
  ASSERT_FALSE(rt.Shutdown(30s));
}

// On a runtime thread outside any task (a socket or timer handler) nothing
// may wait: the entry is dropped and counted at once.
TEST(OutputQueue, OnARuntimeThreadOutsideATaskAFullQueueDrops) {
  Recorder rec;
  OutputQueue q(rec.Fn(), {.capacity = 20, .full_wait = 30s});
  rec.Stall(true);
  ASSERT_TRUE(q.Push("a\n"));
  ASSERT_TRUE(rec.WaitInCall());
  ASSERT_TRUE(q.Push("0123456789012345678\n"));

  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  task::Event handled;
  std::atomic<bool> in{true};
  boost::asio::post(rt.Io(), [&] {
    in.store(q.Push("late\n"));
    handled.Set();
  });
  ASSERT_TRUE(handled.WaitUntil(task::Clock::now() + 30s));
  EXPECT_FALSE(in.load());
  EXPECT_EQ(q.Dropped(), 1u);
  rec.Stall(false);
  q.Drain();
  EXPECT_EQ(rec.Joined(), "a\n0123456789012345678\n");
  ASSERT_FALSE(rt.Shutdown(30s));
}

// A writer that keeps up is not woken per entry: entries that come while
// it has just written join one batch.
TEST(OutputQueue, EntriesInQuickSuccessionShareAHandOver) {
  Recorder rec;
  constexpr int kEntries = 1000;
  OutputQueue q(rec.Fn(), {.capacity = 1 << 20});
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(q.Push(Entry(0, i)));
  q.Drain();
  std::string want;
  for (int i = 0; i < kEntries; ++i) want += Entry(0, i);
  EXPECT_EQ(rec.Joined(), want);
  std::lock_guard lock(rec.mu);
  EXPECT_LT(rec.calls.size(), size_t{kEntries / 10});
}

// After WriteThrough every entry is out when Push returns, after what was
// queued.
TEST(OutputQueue, WriteThroughSendsOnTheCallersThread) {
  Recorder rec;
  OutputQueue q(rec.Fn(), {.capacity = 1024});
  rec.Stall(true);
  ASSERT_TRUE(q.Push("1\n"));
  ASSERT_TRUE(rec.WaitInCall());
  ASSERT_TRUE(q.Push("2\n"));
  std::thread stop([&] {
    std::this_thread::sleep_for(20ms);
    rec.Stall(false);
  });
  q.WriteThrough();
  EXPECT_EQ(rec.Joined(), "1\n2\n");
  ASSERT_TRUE(q.Push("3\n"));
  EXPECT_EQ(rec.Joined(), "1\n2\n3\n");
  stop.join();
}

// At a crash the entries not yet handed on are written to the given file,
// each once, after those the output got.
TEST(OutputQueue, CrashWritesWhatWasNotHandedOn) {
  Recorder rec;
  OutputQueue q(rec.Fn(), {.capacity = 1024, .per_line = true});
  rec.Stall(true);
  ASSERT_TRUE(q.Push("1\n"));
  ASSERT_TRUE(rec.WaitInCall());  // the batch "1" is being handed on
  for (const char* e : {"2\n", "3\n"}) ASSERT_TRUE(q.Push(e));
  rec.Stall(false);
  q.Drain();
  rec.Stall(true);
  ASSERT_TRUE(q.Push("4\n5\n"));  // one batch of two lines
  ASSERT_TRUE(rec.WaitInCall());  // stuck on "4"
  ASSERT_TRUE(q.Push("6\n"));
  std::thread unstall([&] {
    std::this_thread::sleep_for(20ms);
    rec.Stall(false);  // "4" completes; the writer then sees the halt
  });
  q.HaltAtCrash();
  unstall.join();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  q.WriteOutAtCrash(fds[1]);
  ::close(fds[1]);
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(rec.Joined(), "1\n2\n3\n4\n");
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "5\n6\n");
  EXPECT_FALSE(q.Push("7\n"));  // nothing more after a crash
}

}  // namespace
}  // namespace sharesrv::log
