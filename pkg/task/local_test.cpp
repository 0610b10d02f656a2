#include "pkg/task/local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

// Many tasks on several threads, each with its own pointer, suspending in
// between: a task only ever reads its own, whichever thread it resumes on,
// and a task it starts begins with none.
TEST(LocalTest, EachTaskKeepsItsOwnPointerAcrossSuspensions) {
  Runtime rt({.threads = 4});
  constexpr int kTasks = 64, kRounds = 20;
  int mine[kTasks];
  std::atomic<int> wrong{0}, done{0};
  for (int t = 0; t < kTasks; ++t) {
    rt.Spawn([&, t] {
      if (Local() != nullptr) wrong.fetch_add(1);
      SetLocal(&mine[t]);
      rt.Spawn([&] {
        if (Local() != nullptr) wrong.fetch_add(1);
        done.fetch_add(1);
      });
      for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
          Yield();
        } else {
          SleepFor(100us);
        }
        if (Local() != &mine[t]) wrong.fetch_add(1);
      }
      SetLocal(nullptr);
      if (Local() != nullptr) wrong.fetch_add(1);
      done.fetch_add(1);
    });
  }
  ASSERT_FALSE(rt.Shutdown(60s));
  EXPECT_EQ(done.load(), 2 * kTasks);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LocalTest, PlainThreadHasNone) {
  int x = 0;
  std::thread([&] {
    SetLocal(&x);
    EXPECT_EQ(Local(), nullptr);
  }).join();
}

}  // namespace
}  // namespace sharesrv::task
