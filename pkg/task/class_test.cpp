#include "pkg/task/class.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

// Many tasks, each naming its own class, on several threads and across
// suspensions: a task only ever sees its own class, whichever thread it
// resumes on.
TEST(ClassTest, EachTaskKeepsItsOwnClassAcrossSuspensions) {
  Runtime rt({.threads = 4});
  constexpr int kTasks = 64, kRounds = 20;
  std::atomic<int> wrong{0}, done{0};
  for (int t = 0; t < kTasks; ++t) {
    rt.Spawn([&, t] {
      if (!Class().empty()) wrong.fetch_add(1);  // a new task has none
      std::string mine = "method-" + std::to_string(t);
      SetClass(mine);
      for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
          Yield();
        } else {
          SleepFor(100us);
        }
        if (Class() != mine) wrong.fetch_add(1);
      }
      SetClass("");
      if (!Class().empty()) wrong.fetch_add(1);
      done.fetch_add(1);
    });
  }
  ASSERT_FALSE(rt.Shutdown(60s));
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ClassTest, PlainThreadHasNoClass) {
  std::thread([] {
    SetClass("ignored");
    EXPECT_TRUE(Class().empty());
  }).join();
}

// A class set by one task is not inherited by the tasks it starts.
TEST(ClassTest, SpawnedTaskStartsWithoutClass) {
  Runtime rt({.threads = 2});
  std::atomic<bool> child_empty{false};
  rt.Spawn([&] {
    SetClass("parent");
    Runtime::Current()->Spawn([&] { child_empty = Class().empty(); });
  });
  ASSERT_FALSE(rt.Shutdown(30s));
  EXPECT_TRUE(child_empty.load());
}

}  // namespace
}  // namespace sharesrv::task
