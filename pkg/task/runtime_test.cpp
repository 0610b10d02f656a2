#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/task/completion.h"
#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// ThreadSanitizer sets up a whole thread state for every fiber it is told
// about, which makes thousands of tasks take minutes there.
#if defined(__SANITIZE_THREAD__)
constexpr int kScale = 10;
#else
constexpr int kScale = 1;
#endif

// Waits on the test's own thread for `done`, with a bound far above what
// the test needs, so that a scheduling fault fails instead of hanging.
void AwaitOrFail(Event& done, const char* what) {
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s)) << what << " did not finish";
}

// The environment sets the default thread count (the suite's one-thread
// run); an explicit count and a value that is not a positive number win
// over it or fall back to the CPUs.
TEST(RuntimeTest, ThreadsEnvironmentSetsTheDefault) {
  const char* saved = std::getenv(kThreadsEnv);
  std::string keep = saved ? saved : "";
  struct Case {
    const char* env;
    size_t asked;
    size_t want;  // 0: the CPUs the process may use
  } cases[] = {{"3", 0, 3}, {"3", 2, 2}, {"0", 0, 0}, {"x2", 0, 0}, {"-1", 0, 0}};
  size_t cpus = 0;
  {
    ::unsetenv(kThreadsEnv);
    Runtime rt;
    cpus = rt.Threads();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    ::setenv(kThreadsEnv, c.env, 1);
    Runtime rt({.threads = c.asked});
    EXPECT_EQ(rt.Threads(), c.want ? c.want : cpus);
  }
  if (saved) {
    ::setenv(kThreadsEnv, keep.c_str(), 1);
  } else {
    ::unsetenv(kThreadsEnv);
  }
}

// A wake-up that comes before a Yield, or while the yielding task waits
// its turn, is kept for the next park: that park returns at once.
TEST(RuntimeTest, YieldKeepsAPendingWakeUp) {
  struct Case {
    const char* name;
    bool before;  // woken before the Yield, else by a task queued ahead
  } cases[] = {{"woken before", true}, {"woken while queued", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt({.threads = 1});
    Event done;
    bool woken = false;
    rt.Spawn([&] {
      Waker self = CurrentWaker();
      if (c.before) {
        self.Wake();
      } else {
        Runtime::Current()->Spawn([self] { self.Wake(); });  // queued ahead of the yield
      }
      Yield();
      woken = ParkUntil(Clock::now() + 20s);
      done.Set();
    });
    AwaitOrFail(done, "the yielding task");
    EXPECT_TRUE(woken);
  }
}

// Hand-overs are on by default; SHARESRV_TASK_HANDOVER=0 turns the
// default off, and never changes a hand-over time a runtime sets itself.
TEST(RuntimeTest, HandoverEnvironmentTurnsTheDefaultOff) {
  const char* saved = std::getenv(kHandoverEnv);
  std::string keep = saved ? saved : "";
  struct Case {
    const char* env;  // null: unset
    Clock::duration asked, want;
  } cases[] = {
      {nullptr, kHandoverDefault, kDefaultHandoverAfter},
      {nullptr, Clock::duration::zero(), Clock::duration::zero()},
      {"0", kHandoverDefault, Clock::duration::zero()},
      {"0", std::chrono::milliseconds(5), std::chrono::milliseconds(5)},
      {"1", kHandoverDefault, kDefaultHandoverAfter},
      {"1", Clock::duration::zero(), Clock::duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      ::setenv(kHandoverEnv, c.env, 1);
    } else {
      ::unsetenv(kHandoverEnv);
    }
    Runtime rt({.threads = 1, .handover_after = c.asked});
    EXPECT_EQ(rt.Options().handover_after, c.want);
  }
  if (saved) {
    ::setenv(kHandoverEnv, keep.c_str(), 1);
  } else {
    ::unsetenv(kHandoverEnv);
  }
}

TEST(RuntimeTest, SleepingTasksShareTwoThreads) {
  Runtime rt({.threads = 2});
  constexpr int kTasks = 1000 / kScale;
  std::atomic<int> finished{0};
  auto start = Clock::now();
  for (int i = 0; i < kTasks; ++i) {
    rt.Spawn([&] {
      SleepFor(200ms);
      finished.fetch_add(1);
    });
  }
  ASSERT_FALSE(rt.Shutdown(60s));
  EXPECT_EQ(finished.load(), kTasks);
  // Sleeping one after another would take kTasks × 200 ms.
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(RuntimeTest, DeadlineFiresInParkedTask) {
  for (size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    Runtime rt({.threads = threads});
    Event never, done;
    bool got = true;
    Clock::duration waited{};
    rt.Spawn([&] {
      auto start = Clock::now();
      got = never.WaitUntil(start + 50ms);
      waited = Clock::now() - start;
      done.Set();
    });
    AwaitOrFail(done, "the waiting task");
    EXPECT_FALSE(got);
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 10s);
  }
}

// Parked tasks' deadlines share one timer armed for the earliest: each
// fires, none before its time, whether it came earlier or later than those
// already set, and a wait that ended early (its entry gone) does not hold
// up the ones after it.
TEST(RuntimeTest, DeadlinesInAnyOrderFireEachAtItsTime) {
  Runtime rt({.threads = 2});
  const std::vector<int> offsets_ms = {400, 100, 300, 50, 200, 50};
  const size_t n = offsets_ms.size();
  std::vector<Clock::duration> late(n);
  std::vector<char> timed_out(n, 0);  // not vector<bool>: tasks on two threads write neighbours
  Event never, early, woken;
  Semaphore ended(0);
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    rt.Spawn([&, i] {
      auto at = start + std::chrono::milliseconds(offsets_ms[i]);
      timed_out[i] = never.WaitUntil(at) ? 0 : 1;
      late[i] = Clock::now() - at;
      ended.Release();
    });
  }
  // Earlier than all of them, and ended before its deadline.
  rt.Spawn([&] {
    bool got = early.WaitUntil(start + 30ms);
    EXPECT_TRUE(got);
    woken.Set();
  });
  early.Set();
  ASSERT_TRUE(woken.WaitUntil(Clock::now() + 30s));
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(ended.AcquireUntil(Clock::now() + 30s));
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(offsets_ms[i]);
    EXPECT_TRUE(timed_out[i]);
    EXPECT_GE(late[i], Clock::duration::zero());
    EXPECT_LT(late[i], 10s);
  }
}

TEST(RuntimeTest, PlainThreadWakesParkedTask) {
  Runtime rt({.threads = 1});
  Event signal, done;
  std::atomic<bool> woke{false};
  rt.Spawn([&] {
    woke = signal.WaitUntil(Clock::now() + 30s);
    done.Set();
  });
  std::thread([&] {
    std::this_thread::sleep_for(20ms);
    signal.Set();
  }).join();
  AwaitOrFail(done, "the waiting task");
  EXPECT_TRUE(woke.load());
}

// With one runtime thread, a task waiting for bytes on a socket must leave
// the thread to others: the second task only finishes if it does.
TEST(RuntimeTest, TaskWaitingOnSocketDoesNotHoldItsThread) {
  Runtime rt({.threads = 1});
  asio::io_context client_io;
  asio::ip::tcp::acceptor acceptor(rt.Io(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(client_io);
  peer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server(rt.Io());
  acceptor.accept(server);

  Event other_done, reader_done;
  std::string got;
  rt.Spawn([&] {
    char buf[16];
    Completion<boost::system::error_code, size_t> read;
    server.async_read_some(asio::buffer(buf), read.Handler());
    auto [ec, n] = read.Wait();
    if (!ec) got.assign(buf, n);
    reader_done.Set();
  });
  rt.Spawn([&] { other_done.Set(); });
  AwaitOrFail(other_done, "the task behind the reader");
  EXPECT_FALSE(reader_done.IsSet());
  asio::write(peer, asio::buffer(std::string("ping")));
  AwaitOrFail(reader_done, "the reader");
  EXPECT_EQ(got, "ping");
}

TEST(RuntimeTest, TimedOutSocketWaitCancelsAndSettles) {
  Runtime rt({.threads = 2});
  asio::io_context client_io;
  asio::ip::tcp::acceptor acceptor(rt.Io(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(client_io);
  peer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server(rt.Io());
  acceptor.accept(server);

  Event done;
  bool timed_out = false;
  boost::system::error_code final_ec;
  rt.Spawn([&] {
    char buf[16];
    Completion<boost::system::error_code, size_t> read;
    server.async_read_some(asio::buffer(buf), read.Handler());
    if (!read.WaitUntil(Clock::now() + 30ms)) {
      timed_out = true;
      server.cancel();
      final_ec = std::get<0>(read.Wait());
    }
    done.Set();
  });
  AwaitOrFail(done, "the reader");
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(final_ec, asio::error::operation_aborted);
}

// Spawned from outside, the tasks spread over both loops; Shutdown waits
// for all of them (each then sleeps on its own loop's timer), then stops
// and joins each loop.
TEST(RuntimeTest, ShutdownWaitsForTwoThousandParkedTasks) {
  // Only the two threads (a loaded machine could hand a loop to a spare).
  Runtime rt({.threads = 2, .handover_after = Clock::duration::zero()});
  Event go;
  std::atomic<int> finished{0};
  constexpr int kTasks = 2000 / kScale;
  std::vector<std::thread::id> threads(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    rt.Spawn([&, i] {
      threads[i] = std::this_thread::get_id();
      go.Wait();
      SleepFor(5ms);
      finished.fetch_add(1);
    });
  }
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    go.Set();
  });
  EXPECT_FALSE(rt.Shutdown(60s));
  setter.join();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(rt.Live(), 0u);
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 2u);
}

TEST(RuntimeTest, ShutdownReportsTasksStillParked) {
  auto* never = new Event;  // outlives the leaked task that waits on it
  Runtime rt({.threads = 1});
  rt.Spawn([never] { never->Wait(); });
  auto err = rt.Shutdown(50ms);
  EXPECT_TRUE(errors::Is(err, ErrTasksRunning)) << err.Message();
  EXPECT_EQ(rt.Live(), 1u);
  // A wake-up that comes after the stop reaches no freed memory; the task
  // stays parked for good.
  never->Set();
  EXPECT_EQ(rt.Live(), 1u);
}

TEST(RuntimeTest, YieldLetsOthersRunOnOneThread) {
  // One thread throughout: no hand-over of the loop to a spare.
  Runtime rt({.threads = 1, .handover_after = Clock::duration::zero()});
  std::vector<int> order;  // one thread: no lock needed
  Event done;
  std::atomic<int> left{2};
  // Both queued before either runs: spawned from this thread, the first
  // could finish before the second is queued.
  rt.Spawn([&] {
    for (int id : {1, 2}) {
      rt.Spawn([&, id] {
        for (int i = 0; i < 3; ++i) {
          order.push_back(id);
          Yield();
        }
        if (left.fetch_sub(1) == 1) done.Set();
      });
    }
  });
  AwaitOrFail(done, "the yielding tasks");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 1, 2}));
}

TEST(RuntimeTest, CurrentAndInTask) {
  Runtime rt({.threads = 1});
  EXPECT_FALSE(InTask());
  EXPECT_EQ(Runtime::Current(), nullptr);
  Event done;
  Runtime* seen = nullptr;
  bool in_task = false;
  rt.Spawn([&] {
    in_task = InTask();
    seen = Runtime::Current();
    done.Set();
  });
  AwaitOrFail(done, "the task");
  EXPECT_TRUE(in_task);
  EXPECT_EQ(seen, &rt);
}

TEST(RuntimeTest, DefaultThreadsFollowAllowedCpus) {
  Runtime rt;
  EXPECT_GE(rt.Threads(), 1u);
  EXPECT_LE(rt.Threads(), std::thread::hardware_concurrency());
}

// The deep calls a request makes from a task fit in the default stack with
// room to spare: the resolver, formatting, and a frame chain a quarter of
// the stack deep on top of them.
TEST(RuntimeTest, DeepLibraryCallsFitTheDefaultStack) {
  Runtime rt({.threads = 1});
  Event done;
  int gai = -1;
  rt.Spawn([&] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    gai = getaddrinfo("localhost", "80", &hints, &res);
    if (res) freeaddrinfo(res);
    volatile char frame[64 * 1024];
    frame[0] = 1;
    frame[sizeof(frame) - 1] = 1;
    done.Set();
  });
  AwaitOrFail(done, "the task");
  EXPECT_EQ(gai, 0);
}

int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return depth > 1'000'000 ? pad[0] : Recurse(depth + 1) + pad[0];
}

TEST(RuntimeDeathTest, StackOverflowEndsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt({.threads = 1, .stack_size = 64 * 1024});
        Event done;
        rt.Spawn([&] {
          Recurse(0);
          done.Set();
        });
        done.Wait();
      },
      "stack overflow|stack-overflow");
}

}  // namespace
}  // namespace sharesrv::task
