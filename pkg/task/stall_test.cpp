#include "pkg/task/stall.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

// Far above what a loaded machine adds to a short run by preempting it.
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr Clock::duration kStallAfter = 1s;
#else
constexpr Clock::duration kStallAfter = 200ms;
#endif
constexpr Clock::duration kLongRun = kStallAfter * 3 / 2;

struct Report {
  std::string cls;
  Clock::duration ran;
  uint64_t unreported;
};

std::mutex g_mu;
std::vector<Report> g_reports;  // guarded by g_mu

void Record(std::string_view cls, Clock::duration ran, uint64_t unreported) {
  std::lock_guard lk(g_mu);
  g_reports.push_back({std::string(cls), ran, unreported});
}

std::vector<Report> Reports() {
  std::lock_guard lk(g_mu);
  return g_reports;
}

void Spin(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// Runs of a class longer than the threshold are reported with the class
// and the run's length, once per class within the rate limit; runs that
// suspend in between, however long they take in all, are not stalls.
TEST(StallTest, LongRunsAreReportedOncePerClass) {
  {
    std::lock_guard lk(g_mu);
    g_reports.clear();
  }
  SetStallReporter(&Record);
  Runtime rt({.threads = 1, .handover_after = Clock::duration::zero(), .stall_after = kStallAfter});
  const uint64_t before = Stalls();
  struct Step {
    const char* cls;
    bool spin;  // one run past the threshold, else 20 short runs that take twice it in all
  } steps[] = {{"stall-a", true}, {"stall-a", true}, {"stall-b", true}, {"stall-c", false}};
  for (const auto& s : steps) {
    Event done;
    rt.Spawn(
        [&] {
          if (s.spin) {
            Spin(kLongRun);
          } else {
            for (int i = 0; i < 20; ++i) {
              Spin(1ms);
              SleepFor(kStallAfter / 10);
            }
          }
          done.Set();
        },
        s.cls);
    ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
  }
  ASSERT_FALSE(rt.Shutdown(30s));
  SetStallReporter(nullptr);
  EXPECT_EQ(Stalls() - before, 3u);
  auto got = Reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cls, "stall-a");
  EXPECT_EQ(got[1].cls, "stall-b");
  for (const auto& r : got) {
    EXPECT_GE(r.ran, kLongRun);
    EXPECT_EQ(r.unreported, 0u);
  }
}

}  // namespace
}  // namespace sharesrv::task
