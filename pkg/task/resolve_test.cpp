#include "pkg/task/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/task/sync.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

struct ResolveCase {
  const char* host;
  bool on_task;
  bool past_deadline;
  const char* want_addr;  // among the results; null: an error
  const char* want_err;   // in the error's text
};

const ResolveCase kCases[] = {
    {"127.0.0.1", true, false, "127.0.0.1", nullptr},
    {"::1", true, true, "::1", nullptr},  // numeric: no lookup, so no deadline
    {"localhost", true, false, "127.0.0.1", nullptr},
    {"localhost", false, false, "127.0.0.1", nullptr},
    {"no-such-host.invalid", true, false, nullptr, "resolve no-such-host.invalid: "},
    {"no-such-host.invalid", false, false, nullptr, "resolve no-such-host.invalid: "},
    {"localhost", true, true, nullptr, "resolve localhost: timed out resolving"},
};

TEST(ResolveTest, Cases) {
  // No hand-overs: a past deadline fails the wait only while nothing else
  // runs the loop, where the lookup's handler would run meanwhile.
  Runtime rt({.threads = 1, .handover_after = Clock::duration::zero()});
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + (c.on_task ? " on a task" : " on a thread"));
    errors::Result<std::vector<std::string>> got;
    auto run = [&] {
      auto deadline = c.past_deadline ? Clock::now() - 1s : Clock::now() + 30s;
      got = Resolve(c.host, deadline);
    };
    if (c.on_task) {
      Event done;
      rt.Spawn([&] {
        run();
        done.Set();
      });
      ASSERT_TRUE(done.WaitUntil(Clock::now() + 60s));
    } else {
      run();
    }
    if (c.want_addr != nullptr) {
      ASSERT_FALSE(got.second) << got.second.Text();
      EXPECT_NE(std::find(got.first.begin(), got.first.end(), c.want_addr), got.first.end());
    } else {
      EXPECT_NE(got.second.Text().find(c.want_err), std::string::npos) << got.second.Text();
    }
  }
  ASSERT_FALSE(rt.Shutdown(30s));
}

// The lookup runs off the loop's thread: another task of a one-thread
// runtime runs while a task waits for its lookup.
TEST(ResolveTest, TheLoopRunsOtherTasksMeanwhile) {
  // No hand-overs: a spare running the loop while the first run is held
  // past one (a loaded machine) may finish the lookup before the task waits.
  Runtime rt({.threads = 1, .handover_after = Clock::duration::zero()});
  Event resolved, other;
  rt.Spawn([&] {
    rt.Spawn([&] { other.Set(); });
    auto [addrs, err] = Resolve("localhost", Clock::now() + 30s);
    EXPECT_FALSE(err) << err.Text();
    // The other task ran while this one waited: the lookup suspended it.
    EXPECT_TRUE(other.IsSet());
    resolved.Set();
  });
  ASSERT_TRUE(resolved.WaitUntil(Clock::now() + 60s));
  ASSERT_FALSE(rt.Shutdown(30s));
}

}  // namespace
}  // namespace sharesrv::task
