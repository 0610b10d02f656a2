#include "pkg/cache/keyed_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::cache {
namespace {

using namespace std::chrono_literals;
using Value = std::shared_ptr<const std::vector<std::string>>;

const errors::Error kLost = errors::New("lost connection");

Value Of(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

// A load function whose outcome and timing the test controls.
struct Script {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::promise<void> entered;  // set when the first load starts
  std::shared_future<void> gate = std::promise<void>().get_future().share();
  bool gated = false;
  std::promise<void> open;

  void Gate() {
    gated = true;
    gate = open.get_future().share();
  }

  LoadOutcome<Value> operator()(const std::string& key) {
    if (calls.fetch_add(1) == 0) entered.set_value();
    if (gated) gate.wait();
    if (fail) return {nullptr, kLost, true};
    return {Of({key + ":row"}), {}, false};
  }
};

KeyedLoader<Value>::LoadFn Fn(Script& s) {
  return [&s](const std::string& key, auto) { return s(key); };
}

std::vector<std::string> RowsOf(const Value& v) {
  return v ? *v : std::vector<std::string>{"<none>"};
}

// A patch that appends a text to the list (or makes a list of it).
KeyedLoader<Value>::PatchFn Append(std::string text) {
  return [text](const Value* old) {
    std::vector<std::string> v = old && *old ? **old : std::vector<std::string>{};
    v.push_back(text);
    return Of(std::move(v));
  };
}

TEST(KeyedLoaderTest, ConcurrentFirstUsesShareOneLoad) {
  Script s;
  s.Gate();
  KeyedLoader<Value> loader(Fn(s));
  std::vector<std::future<errors::Result<Value>>> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return loader.Get("m1"); }));
  }
  s.entered.get_future().wait();
  std::this_thread::sleep_for(20ms);  // let the others queue behind the load
  s.open.set_value();
  for (auto& c : callers) {
    auto [v, err] = c.get();
    EXPECT_FALSE(err);
    EXPECT_EQ(RowsOf(v), (std::vector<std::string>{"m1:row"}));
  }
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(RowsOf(loader.Get("m1").first), (std::vector<std::string>{"m1:row"}));
  EXPECT_EQ(s.calls, 1);
}

TEST(KeyedLoaderTest, PassingFailurePublishesNothingAndBacksOff) {
  Script s;
  s.fail = true;
  KeyedLoader<Value> loader(Fn(s), {.timeout = 1s, .retry_min = 200ms, .retry_max = 600ms});
  EXPECT_EQ(loader.Get("m1").second, kLost);
  EXPECT_EQ(loader.Get("m1").second, kLost);  // within the back-off: no new query
  EXPECT_EQ(s.calls, 1);
  EXPECT_FALSE(loader.Find("m1"));

  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(loader.Get("m1").second, kLost);  // second failure: back-off doubles
  EXPECT_EQ(s.calls, 2);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(loader.Get("m1").second, kLost);
  EXPECT_EQ(s.calls, 2);

  s.fail = false;
  std::this_thread::sleep_for(400ms);
  auto [v, err] = loader.Get("m1");
  EXPECT_FALSE(err);
  EXPECT_EQ(RowsOf(v), (std::vector<std::string>{"m1:row"}));
  EXPECT_EQ(s.calls, 3);
  // An explicit load ignores the back-off of another key too.
  s.fail = true;
  EXPECT_EQ(loader.Load("m2"), kLost);
  EXPECT_EQ(loader.Load("m2"), kLost);
  EXPECT_EQ(s.calls, 5);
}

TEST(KeyedLoaderTest, ChangesMetDuringALoadApplyOnTopOfIt) {
  struct Case {
    const char* name;
    bool fail;
    bool if_unloaded;
    std::vector<std::string> want;  // published afterwards; "<none>": unloaded
  };
  const Case cases[] = {
      {"partial change after a good load", false, false, {"m1:row", "event"}},
      {"whole record after a good load", false, true, {"m1:row", "event"}},
      {"partial change after a failed load", true, false, {"<none>"}},
      {"whole record after a failed load", true, true, {"event"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.fail = c.fail;
    s.Gate();
    KeyedLoader<Value> loader(Fn(s));
    auto first = std::async(std::launch::async, [&] { return loader.Get("m1"); });
    s.entered.get_future().wait();
    loader.Patch("m1", Append("event"), c.if_unloaded);
    s.open.set_value();
    first.get();
    auto found = loader.Find("m1");
    EXPECT_EQ(RowsOf(found ? *found : nullptr), c.want);
  }
}

TEST(KeyedLoaderTest, ChangesOutsideALoad) {
  Script s;
  KeyedLoader<Value> loader(Fn(s));
  loader.Patch("m1", Append("partial"), /*if_unloaded=*/false);
  EXPECT_FALSE(loader.Find("m1"));  // never loaded: stays so
  loader.Patch("m2", Append("whole"), /*if_unloaded=*/true);
  EXPECT_EQ(RowsOf(loader.Get("m2").first), (std::vector<std::string>{"whole"}));
  EXPECT_EQ(s.calls, 0);
  EXPECT_EQ(RowsOf(loader.Get("m1").first), (std::vector<std::string>{"m1:row"}));
  loader.Patch("m1", Append("partial"), /*if_unloaded=*/false);
  EXPECT_EQ(RowsOf(loader.Get("m1").first), (std::vector<std::string>{"m1:row", "partial"}));
  loader.Drop("m1");
  EXPECT_FALSE(loader.Find("m1"));
  EXPECT_EQ(RowsOf(loader.Get("m1").first), (std::vector<std::string>{"m1:row"}));
  EXPECT_EQ(s.calls, 2);
  loader.DropAll();
  EXPECT_FALSE(loader.Find("m1"));
  EXPECT_FALSE(loader.Find("m2"));
}

TEST(KeyedLoaderTest, DropDuringALoadKeepsItsRowsUnpublished) {
  Script s;
  s.Gate();
  KeyedLoader<Value> loader(Fn(s));
  auto first = std::async(std::launch::async, [&] { return loader.Get("m1"); });
  s.entered.get_future().wait();
  loader.Drop("m1");
  s.open.set_value();
  EXPECT_EQ(RowsOf(first.get().first), (std::vector<std::string>{"m1:row"}));
  EXPECT_FALSE(loader.Find("m1"));
}

TEST(KeyedLoaderTest, WaitersGiveUpAfterTheLoadDeadline) {
  Script s;
  s.Gate();
  // The wait bound is the load's deadline plus a one-second grace.
  KeyedLoader<Value> loader(Fn(s), {.timeout = 10ms});
  auto first = std::async(std::launch::async, [&] { return loader.Get("m1"); });
  s.entered.get_future().wait();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(loader.Get("m1").second, ErrLoadPending);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  s.open.set_value();
  EXPECT_FALSE(first.get().second);
  EXPECT_TRUE(loader.Find("m1"));
}

TEST(KeyedLoaderTest, WaitersOfAReusedSlotKeepTheirOwnBound) {
  // Every load fails with no back-off, so the key's slot is reused by the
  // next load at once while callers that found a load running still wait on
  // it. ThreadSanitizer reports a waiter that reads the slot's bound while a
  // new load writes it.
  std::atomic<int> loads{0};
  KeyedLoader<Value> loader(
      [&](const std::string&, auto) {
        loads.fetch_add(1);
        std::this_thread::sleep_for(200us);
        return LoadOutcome<Value>{nullptr, kLost, true};
      },
      {.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        auto err = loader.Get("m1").second;
        // Each caller gets a failure: its own load's, a waited one's, or
        // the remembered one's.
        ASSERT_TRUE(err == kLost || err == ErrLoadPending) << err.Text();
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (loads.load() < 300 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(loads.load(), 1);
  EXPECT_FALSE(loader.Find("m1"));
}

// A load that suspends its task until the test opens it, as a load over
// the database does on the runtime.
struct TaskGate {
  std::atomic<int> calls{0};
  task::Event entered, open;

  KeyedLoader<Value>::LoadFn Fn() {
    return [this](const std::string& key, auto) {
      calls.fetch_add(1);
      entered.Set();
      open.Wait();
      return LoadOutcome<Value>{Of({key + ":row"}), {}, false};
    };
  }
};

// Bound on the test's own waits, far above what each step needs, so that a
// waiter holding the runtime's only thread fails instead of hanging.
constexpr auto kStepBound = 30s;

// The runtimes below have one thread and no hand-overs: a waiter that held
// the thread would then hold up the probe, which is what these tests catch.
// With hand-overs a spare would run the probe beside a held waiter (a
// preempted one, too, before it counted itself), hiding the fault or
// failing a correct loader.
constexpr task::RuntimeOptions kOnlyThread{.threads = 1,
                                           .handover_after = task::Clock::duration::zero()};

TEST(KeyedLoaderTest, WaitersOfASlowLoadLeaveTheOnlyThreadToOthers) {
  task::Runtime rt(kOnlyThread);
  TaskGate gate;
  KeyedLoader<Value> loader(gate.Fn());
  constexpr int kWaiters = 50;
  std::atomic<int> asked{0}, served{0};
  rt.Spawn(
      [&] { EXPECT_EQ(RowsOf(loader.Get("m1").first), (std::vector<std::string>{"m1:row"})); });
  ASSERT_TRUE(gate.entered.WaitUntil(task::Clock::now() + kStepBound));
  for (int i = 0; i < kWaiters; ++i) {
    rt.Spawn([&] {
      asked.fetch_add(1);
      auto [v, err] = loader.Get("m1");
      EXPECT_FALSE(err) << err.Text();
      if (RowsOf(v) == std::vector<std::string>{"m1:row"}) served.fetch_add(1);
    });
  }
  // Queued after every waiter on the one thread: it runs only when each
  // waiter has parked instead of blocking the thread.
  task::Event probe;
  std::atomic<int> asked_at_probe{-1}, served_at_probe{-1};
  rt.Spawn([&] {
    asked_at_probe = asked.load();
    served_at_probe = served.load();
    probe.Set();
  });
  ASSERT_TRUE(probe.WaitUntil(task::Clock::now() + kStepBound))
      << "a waiter held the runtime's only thread";
  EXPECT_EQ(asked_at_probe.load(), kWaiters);
  EXPECT_EQ(served_at_probe.load(), 0);

  gate.open.Set();
  ASSERT_FALSE(rt.Shutdown(kStepBound));
  EXPECT_EQ(served.load(), kWaiters);
  EXPECT_EQ(gate.calls.load(), 1);
}

TEST(KeyedLoaderTest, WaiterOnATaskGivesUpAtTheLoadsBound) {
  task::Runtime rt(kOnlyThread);
  TaskGate gate;
  // Waiters give up one second (the grace) after the load's deadline.
  KeyedLoader<Value> loader(gate.Fn(), {.timeout = 10ms});
  const auto before_load = task::Clock::now();  // the load's deadline is later
  rt.Spawn([&] { EXPECT_FALSE(loader.Get("m1").second); });
  ASSERT_TRUE(gate.entered.WaitUntil(task::Clock::now() + kStepBound));
  task::Event gave_up;
  errors::Error waited;
  task::Clock::time_point gave_up_at{};
  rt.Spawn([&] {
    waited = loader.Get("m1").second;
    gave_up_at = task::Clock::now();
    gave_up.Set();
  });
  task::Event probe;
  std::atomic<bool> gave_up_at_probe{true};
  rt.Spawn([&] {
    gave_up_at_probe = gave_up.IsSet();
    probe.Set();
  });
  ASSERT_TRUE(probe.WaitUntil(task::Clock::now() + kStepBound))
      << "the waiter held the runtime's only thread";
  EXPECT_FALSE(gave_up_at_probe.load());
  ASSERT_TRUE(gave_up.WaitUntil(task::Clock::now() + kStepBound));
  EXPECT_EQ(waited, ErrLoadPending);
  EXPECT_GE(gave_up_at - before_load, 1s + 10ms);

  gate.open.Set();
  ASSERT_FALSE(rt.Shutdown(kStepBound));
  EXPECT_TRUE(loader.Find("m1"));
  EXPECT_EQ(gate.calls.load(), 1);
}

}  // namespace
}  // namespace sharesrv::cache
