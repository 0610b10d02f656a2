#include "pkg/log/stderr.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::log {
namespace {

using namespace std::chrono_literals;

// Lines written from tasks and from a plain thread all reach standard
// error, whole and in order, through the writer thread.
TEST(StderrTest, LinesFromTasksReachStandardError) {
  testing::internal::CaptureStderr();
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  task::Event done;
  rt.Spawn([&] {
    WriteStderr("first from a task\n");
    WriteStderr("second from a task\n");
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(task::Clock::now() + 30s));
  WriteStderr("from the test's thread\n");
  SyncStderr();
  std::string got = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_NE(got.find("first from a task\nsecond from a task\nfrom the test's thread\n"),
            std::string::npos)
      << got;
}

}  // namespace
}  // namespace sharesrv::log
