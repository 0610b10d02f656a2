// Task stacks: an overflow faults in the guard, whatever the size of the
// frame that overflows, and stacks are counted so that spawning beyond
// what the process may map is refused or waits, never fatal.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/task/stack.h"
#include "pkg/task/sync.h"
#include "pkg/task/task.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

// Recursion whose frames hold `kFrame` bytes and touch only their lowest
// byte: code built without stack-clash probes would step over a guard
// smaller than a frame and write into whatever lies below.
template <size_t kFrame>
int Recurse(int depth) {
  volatile char pad[kFrame];
  pad[0] = static_cast<char>(depth);
  return depth > 1'000'000 ? pad[0] : Recurse<kFrame>(depth + 1) + pad[0];
}

struct OverflowCase {
  const char* name;
  int (*recurse)(int);
};

const OverflowCase kOverflows[] = {
    {"1 KiB frames", Recurse<1024>},
    {"16 KiB frames (hiredis reads into one)", Recurse<16 * 1024>},
    {"64 KiB frames, the guard's size", Recurse<64 * 1024>},
    {"80 KiB frames, larger than the guard", Recurse<80 * 1024>},
};

// Runs `recurse` on a task whose stack lies among parked neighbours: the
// stack that overflows most likely lies just above one of theirs, so a
// jumped guard would write into it and go on.
void OverflowAmongNeighbours(int (*recurse)(int)) {
  Runtime rt({.threads = 1, .stack_size = 256 * 1024, .cached_stacks = 0});
  Event release, done;
  for (int i = 0; i < 8; ++i) rt.Spawn([&] { release.Wait(); });
  rt.Spawn([&] {
    recurse(0);
    done.Set();
  });
  done.Wait();
  release.Set();
}

TEST(TaskStackDeathTest, OverflowEndsWithTheMessageWhateverTheFrame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kOverflows) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(OverflowAmongNeighbours(c.recurse), "task stack overflow");
  }
}

// Mappings of the process, as /proc/self/maps lists them, and of those
// the inaccessible ones of 64 KiB (guards).
struct MapCount {
  size_t all = 0;
  size_t guards = 0;
};
MapCount Mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  MapCount n;
  while (std::getline(maps, line)) {
    ++n.all;
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 &&
        std::strcmp(perms, "---p") == 0 && hi - lo == 64 * 1024) {
      ++n.guards;
    }
  }
  return n;
}

TEST(TaskStackTest, EachStackCostsTwoMappings) {
  constexpr int kTasks = 200;
  Runtime rt({.threads = 1, .cached_stacks = 0});
  Event release;
  std::atomic<int> parked{0};
  // Warm up what the runtime maps once (a thread's stack, its alternate
  // signal stack) before counting.
  Event warm;
  rt.Spawn([&] { warm.Set(); });
  ASSERT_TRUE(warm.WaitUntil(Clock::now() + 30s));
  const MapCount before = Mappings();
  for (int i = 0; i < kTasks; ++i) {
    rt.Spawn([&] {
      parked.fetch_add(1);
      release.Wait();
    });
  }
  for (auto until = Clock::now() + 30s; parked.load() < kTasks && Clock::now() < until;) {
    SleepFor(1ms);
  }
  ASSERT_EQ(parked.load(), kTasks);
  const MapCount after = Mappings();
  release.Set();
  ASSERT_FALSE(rt.Shutdown(30s));
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer maps state of its own for each fiber.)
  EXPECT_LE(after.all, before.all + 2 * kTasks + 16)
      << "before " << before.all << ", after " << after.all;
#endif
  // A guard that happens to border another inaccessible region merges
  // with it into one larger mapping: a few may not count.
  EXPECT_GE(after.guards + 4, before.guards + kTasks) << "stacks without their guards";
}

TEST(TaskStackTest, TheBudgetKeepsStacksWellWithinTheMappingLimit) {
  std::ifstream f("/proc/sys/vm/max_map_count");
  size_t max_maps = 0;
  ASSERT_TRUE(f >> max_maps);
  EXPECT_GT(StackBudget(), 0u);
  EXPECT_LE(2 * StackBudget(), max_maps * 3 / 4);
}

// Spawns `n` tasks on `rt` (checked) that hold their stacks until
// `release`, and waits (bounded) until all of them run.
::testing::AssertionResult HoldStacks(Runtime& rt, size_t n, Event& release) {
  auto running = std::make_shared<std::atomic<size_t>>(0);
  for (size_t i = 0; i < n; ++i) {
    if (auto err = rt.TrySpawn([running, &release] {
          running->fetch_add(1);
          release.Wait();
        })) {
      return ::testing::AssertionFailure() << "task " << i << ": " << err.Text();
    }
  }
  for (auto until = Clock::now() + 30s; running->load() < n && Clock::now() < until;) {
    SleepFor(1ms);
  }
  if (running->load() < n) return ::testing::AssertionFailure() << running->load() << " ran";
  return ::testing::AssertionSuccess();
}

TEST(TaskStackTest, SpawningBeyondTheLimitFailsCleanlyAndRecovers) {
  constexpr int kLimit = 4;
  Runtime rt({.threads = 2, .max_stacks = kLimit});
  Event release;
  ASSERT_TRUE(HoldStacks(rt, kLimit, release));
  auto err = rt.TrySpawn([] { ADD_FAILURE() << "ran beyond the limit"; });
  EXPECT_TRUE(errors::Is(err, ErrNoStack)) << err.Text();
  EXPECT_EQ(err.Text(), "4 tasks hold the runtime's stacks: no task stack left");

  // Spawn, unchecked, waits for a stack instead.
  Event late;
  rt.Spawn([&] { late.Set(); });
  SleepFor(20ms);  // time to start wrongly
  EXPECT_FALSE(late.IsSet());
  EXPECT_EQ(rt.Live(), size_t{kLimit + 1});

  release.Set();
  ASSERT_TRUE(late.WaitUntil(Clock::now() + 30s)) << "the waiting task never started";
  for (auto until = Clock::now() + 30s; rt.Live() > 0 && Clock::now() < until;) SleepFor(1ms);
  ASSERT_EQ(rt.Live(), 0u);

  // Every stack given back: the limit can be filled again.
  Event again;
  std::atomic<int> ran{0};
  for (int i = 0; i < kLimit; ++i) {
    ASSERT_FALSE(rt.TrySpawn([&] {
      if (ran.fetch_add(1) + 1 == kLimit) again.Set();
    }));
  }
  ASSERT_TRUE(again.WaitUntil(Clock::now() + 30s));
  ASSERT_FALSE(rt.Shutdown(30s));
}

// The process's budget is shared: a task of one runtime waiting for a
// stack starts when a task of another runtime gives one back, though its
// own runtime has nothing running that could end.
TEST(TaskStackTest, AStackGivenBackByAnotherRuntimeStartsAWaitingTask) {
  constexpr size_t kBudget = 3;
  // Tasks left by earlier tests of this process keep theirs.
  const size_t was =
      detail::SetProcessStackBudgetForTest(detail::ProcessStacksReserved() + kBudget);
  struct Restore {
    size_t was;
    ~Restore() { detail::SetProcessStackBudgetForTest(was); }
  } restore{was};
  Runtime holder({.threads = 1});
  Runtime other({.threads = 1});
  Event release;
  ASSERT_TRUE(HoldStacks(holder, kBudget, release));
  auto err = other.TrySpawn([] { ADD_FAILURE() << "ran beyond the process's budget"; });
  EXPECT_TRUE(errors::Is(err, ErrNoStack)) << err.Text();

  Event late;
  other.Spawn([&] { late.Set(); });
  SleepFor(20ms);  // time to start wrongly
  EXPECT_FALSE(late.IsSet());

  release.Set();  // the holder's tasks end; `other` has none of its own
  EXPECT_TRUE(late.WaitUntil(Clock::now() + 30s)) << "the waiting task never started";
  EXPECT_FALSE(holder.Shutdown(30s));
  EXPECT_FALSE(other.Shutdown(30s));
}

TEST(TaskStackTest, AStackTheSystemCannotMapLeavesTheTaskWaiting) {
  // No address space holds this: mapping fails on every try.
  Runtime rt({.threads = 1, .stack_size = size_t{1} << 47});
  std::atomic<bool> ran{false};
  rt.Spawn([&] { ran = true; });
  SleepFor(50ms);  // a few tries
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(rt.Live(), 1u);
  EXPECT_TRUE(errors::Is(rt.Shutdown(10ms), ErrTasksRunning));
}

}  // namespace
}  // namespace sharesrv::task
