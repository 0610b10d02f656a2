// Commands on tasks: a task waiting for the server, for room in the pool or
// for a reply that never comes leaves its runtime thread to other tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "pkg/redis/client.h"
#include "pkg/redis/test_util.h"
#include "pkg/task/sync.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::redis {
namespace {

using namespace std::chrono_literals;
using testkit::RedisServer;

#if defined(__SANITIZE_THREAD__)
constexpr int kScale = 10;  // ThreadSanitizer's per-fiber cost
#else
constexpr int kScale = 1;
#endif

class RedisTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv().ok()) << srv().error();
    ASSERT_EQ(srv().Command({"FLUSHALL"}), "OK");
  }
  static RedisServer& srv() { return RedisServer::Shared(); }
  static bool Blocked(int n) {
    return Eventually([&] {
      return srv().Command({"INFO", "clients"}).find("blocked_clients:" + std::to_string(n)) !=
             std::string::npos;
    });
  }
};

// Waits on the test's own thread, with a bound far above what the test
// needs, so that a task holding its thread fails the test instead of hanging.
void AwaitOrFail(task::Event& done, const char* what) {
  ASSERT_TRUE(done.WaitUntil(task::Clock::now() + 60s)) << what;
}

// A host name is resolved without holding the runtime's thread, and each
// of its addresses is tried: "localhost" may give ::1 first, where the test
// server (on 127.0.0.1 only) refuses.
TEST_F(RedisTaskTest, AHostNameIsResolvedAndEachAddressTried) {
  Options o = ServerOptions(srv());
  const std::string addr = srv().Addr();
  o.addr = "localhost" + addr.substr(addr.rfind(':'));
  Client c(o);
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  errors::Result<Reply> pong;
  task::Event done;
  rt.Spawn([&] {
    pong = c.Do({"PING"});
    done.Set();
  });
  AwaitOrFail(done, "the PING");
  ASSERT_FALSE(pong.second) << pong.second.Text();
  EXPECT_EQ(pong.first.str, "PONG");

  Options bad = o;
  bad.addr = "no-such-host.invalid:6379";
  Client unknown(bad);
  errors::Result<Reply> failed;
  task::Event failed_done;
  rt.Spawn([&] {
    failed = unknown.Do({"PING"});
    failed_done.Set();
  });
  AwaitOrFail(failed_done, "the PING to an unknown host");
  EXPECT_NE(failed.second.Text().find("no-such-host.invalid"), std::string::npos)
      << failed.second.Text();
  ASSERT_FALSE(rt.Shutdown(30s));
}

// With the runtime on one thread, a task in BLPOP must leave the thread to
// another task: the other one's SET, GET and the LPUSH that ends the BLPOP
// can only run while the BLPOP waits.
TEST_F(RedisTaskTest, BlockedCommandLeavesItsThreadToOthers) {
  Options o = ServerOptions(srv());
  o.read_timeout = 30s;
  Client c(o);
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  std::atomic<int> step{0};
  int blpop_step = 0, other_step = 0;
  errors::Result<Reply> popped;
  errors::Error other_err;
  task::Event blpop_done, other_done;
  rt.Spawn([&] {
    popped = c.Do({"BLPOP", "queue", "20"});
    blpop_step = ++step;
    blpop_done.Set();
  });
  ASSERT_TRUE(Blocked(1));
  rt.Spawn([&] {
    other_err = c.Set("k", "v");
    auto [v, err] = c.Get("k");
    if (!other_err && (err || v != "v")) other_err = err ? err : errors::New("wrong value " + v);
    other_step = ++step;
    other_done.Set();
    if (auto perr = c.Do({"LPUSH", "queue", "item"}).second; perr && !other_err) other_err = perr;
  });
  AwaitOrFail(other_done, "SET and GET beside a BLPOP");
  AwaitOrFail(blpop_done, "BLPOP");
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_FALSE(other_err) << other_err.Text();
  EXPECT_EQ(other_step, 1);
  EXPECT_EQ(blpop_step, 2);
  ASSERT_FALSE(popped.second) << popped.second.Text();
  ASSERT_EQ(popped.first.elements.size(), 2u);
  EXPECT_EQ(popped.first.elements[1].str, "item");
  EXPECT_EQ(c.Stats().dials, 2u);
}

// Many tasks, each in a one-second BLPOP on a connection of its own, all
// wait at once on two threads.
TEST_F(RedisTaskTest, ManyBlockedCommandsShareTwoThreads) {
  constexpr int kTasks = 200 / kScale;
  Options o = ServerOptions(srv());
  o.pool_size = kTasks;
  Client c(o);
  task::Runtime rt({.threads = 2});
  std::atomic<int> entered{0}, ok{0};
  // The fewest tasks that had entered their command when one came back.
  std::atomic<int> fewest_entered{kTasks + 1};
  auto start = task::Clock::now();
  for (int i = 0; i < kTasks; ++i) {
    rt.Spawn([&, i] {
      entered.fetch_add(1);
      auto [r, err] = c.Do({"BLPOP", "empty-" + std::to_string(i), "1"});
      int seen = entered.load();
      int prev = fewest_entered.load();
      while (seen < prev && !fewest_entered.compare_exchange_weak(prev, seen)) {
      }
      if (err || !r.IsNil()) {
        ADD_FAILURE() << "task " << i << ": " << err.Text();
        return;
      }
      ok.fetch_add(1);
    });
  }
  ASSERT_FALSE(rt.Shutdown(120s));
  EXPECT_EQ(ok.load(), kTasks);
  EXPECT_EQ(fewest_entered.load(), kTasks);
  EXPECT_EQ(c.Stats().open, kTasks);
  // One after another on two threads would take kTasks / 2 seconds.
  EXPECT_LT(task::Clock::now() - start, std::chrono::seconds(kTasks / 4));
}

// A stopped server answers nothing: the command on a task ends with the
// time-out at its bound (the client's read time-out, or a call's own
// bound), its connection is dropped, and a task beside it keeps running on
// the one thread meanwhile.
TEST_F(RedisTaskTest, StoppedServerTimesOutOnATask) {
  RedisServer own;
  ASSERT_TRUE(own.Start()) << own.error();
  struct Case {
    const char* name;
    std::function<errors::Result<Reply>(Client&)> call;
  } cases[] = {
      {"read time-out",
       [](Client& c) {
         return c.Do({"GET", "k"});
       }},
      {"call bound", [](Client& c) { return c.Eval("return 1", {}, {}, 300ms); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Options o = ServerOptions(own);
    o.read_timeout = cs.name == std::string("call bound") ? 20s : 300ms;
    Client c(o);
    ASSERT_FALSE(c.Ping());
    ASSERT_TRUE(own.Pause());

    // No hand-over: the premise is one thread running one task at a time.
    task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
    std::atomic<bool> waiting{true};
    std::atomic<int> ticks{0};
    errors::Result<Reply> got;
    task::Clock::duration took{};
    task::Event done;
    rt.Spawn([&] {
      while (waiting.load()) {
        task::SleepFor(20ms);
        ticks.fetch_add(1);
      }
    });
    rt.Spawn([&] {
      auto t0 = task::Clock::now();
      got = cs.call(c);
      took = task::Clock::now() - t0;
      waiting = false;
      done.Set();
    });
    AwaitOrFail(done, cs.name);
    ASSERT_FALSE(rt.Shutdown(30s));
    ASSERT_TRUE(own.Resume());

    EXPECT_TRUE(got.second == ErrTimeout) << got.second.Text();
    EXPECT_TRUE(OutcomeUnknown(got.second));
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 10s);  // far below 20 s
    EXPECT_GE(ticks.load(), 3) << "the other task did not run meanwhile";
    // The connection that timed out is gone; the next command dials afresh.
    EXPECT_EQ(c.Stats().open, 0);
    EXPECT_FALSE(c.Ping());
    EXPECT_EQ(c.Stats().dials, 2u);
  }
}

// With the only pooled connection busy, a task waiting for it suspends: on
// one thread another task still runs, and the waiter gets the connection
// when it comes back.
TEST_F(RedisTaskTest, WaitForAPooledConnectionSuspendsTheTask) {
  Options o = ServerOptions(srv());
  o.pool_size = 1;
  o.pool_timeout = 20s;
  o.read_timeout = 60s;
  Client c(o);
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  errors::Result<Reply> popped;
  errors::Error waiter_err;
  std::atomic<bool> waiter_started{false}, popped_first{false};
  task::Event holder_done, waiter_done, other_ran;
  rt.Spawn([&] {
    popped = c.Do({"BLPOP", "queue", "0"});
    holder_done.Set();
  });
  ASSERT_TRUE(Blocked(1));
  rt.Spawn([&] {
    waiter_started = true;
    waiter_err = c.Ping();
    popped_first = holder_done.IsSet();
    waiter_done.Set();
  });
  ASSERT_TRUE(Eventually([&] { return waiter_started.load(); }));
  rt.Spawn([&] { other_ran.Set(); });
  AwaitOrFail(other_ran, "a task beside the waiter");
  EXPECT_FALSE(waiter_done.IsSet());

  ASSERT_EQ(srv().Command({"LPUSH", "queue", "item"}), "1");
  AwaitOrFail(waiter_done, "the waiter");
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_FALSE(waiter_err) << waiter_err.Text();
  EXPECT_TRUE(popped_first.load());
  ASSERT_FALSE(popped.second) << popped.second.Text();
  EXPECT_EQ(popped.first.elements.at(1).str, "item");
  PoolStats s = c.Stats();
  EXPECT_EQ(s.dials, 1u);
  EXPECT_EQ(s.timeouts, 0u);

  // And a wait that outlasts the pool time-out ends with ErrPoolTimeout.
  Options brief = o;
  brief.pool_timeout = 300ms;
  Client short_pool(brief);
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt2({.threads = 1, .handover_after = task::Clock::duration::zero()});
  errors::Error timed_out;
  task::Event second_done;
  rt2.Spawn([&] { (void)short_pool.Do({"BLPOP", "queue", "0"}); });
  ASSERT_TRUE(Blocked(1));
  rt2.Spawn([&] {
    timed_out = short_pool.Ping();
    second_done.Set();
  });
  AwaitOrFail(second_done, "the short waiter");
  EXPECT_TRUE(timed_out == ErrPoolTimeout) << timed_out.Text();
  EXPECT_EQ(short_pool.Stats().timeouts, 1u);
  ASSERT_EQ(srv().Command({"LPUSH", "queue", "item"}), "1");
  ASSERT_FALSE(rt2.Shutdown(30s));
}

}  // namespace
}  // namespace sharesrv::redis
