/*
 * Checks the shared random source for repeatable seeding, range limits, clock seeding and scripted
 * draws. The cases work on process-wide state, namely the generator, the clock hook and the draw
 * hook, so a test sets what it needs before it draws. The fixture puts the real clock back after
 * each test, while the scripted draw is cleared inside the one test that installs it.
 */
#include "libs/utils/rand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>

#include "pkg/time/clock.h"

namespace libs::utils {
namespace {

using sharesrv::time::TimePoint;

class RandTest : public ::testing::Test {
 protected:
  void TearDown() override { sharesrv::time::SetNowForTest(nullptr); }

  // The clock stands still at `ns`, captured by value, until it is pinned again or the test ends.
  static void PinClock(int64_t ns) {
    sharesrv::time::SetNowForTest([ns] { return TimePoint(std::chrono::nanoseconds(ns)); });
  }
};

TEST_F(RandTest, SeedMakesDrawsRepeatable) {
  Seed(42);
  std::vector<int64_t> first;
  for (int i = 0; i < 20; ++i) first.push_back(Int63n(1'000'000));
  Seed(42);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Int63n(1'000'000), first[i]) << i;
  Seed(43);
  std::vector<int64_t> other;
  for (int i = 0; i < 20; ++i) other.push_back(Int63n(1'000'000));
  EXPECT_NE(first, other);
}

// A process that never calls Seed still draws a clock-seeded sequence, not
// the generator's fixed default one. Runs in a fresh child process, where
// nothing has touched the source yet.
TEST_F(RandTest, FirstUseSeedsFromTheClock) {
  // The threadsafe style starts the test binary again for the child, so seeding done by earlier
  // tests is not inherited as it would be with a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int64_t ns = 1'709'618'829'123'456'789;
        PinClock(ns);
        int64_t first = Int63n(int64_t{1} << 40);
        Seed(static_cast<uint64_t>(ns));
        std::_Exit(Int63n(int64_t{1} << 40) == first ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RandTest, DrawsStayInRangeAndCoverIt) {
  Seed(1);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int v = Intn(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  // With 2000 draws over ten values a gap would mean a skewed or shortened range; the fixed seed
  // keeps the outcome the same on each run.
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(Int63n(1), 0);
  EXPECT_EQ(Int63n(0), 0);
  EXPECT_EQ(Int63n(-5), 0);
}

TEST_F(RandTest, ScriptedDrawsReplaceTheGeneratorUntilCleared) {
  std::vector<int64_t> bounds;
  // The script captures `bounds` by reference, so it must be cleared before this test returns.
  SetDrawForTest([&](int64_t n) {
    bounds.push_back(n);
    return n - 1;
  });
  EXPECT_EQ(Int63n(100), 99);
  EXPECT_EQ(Intn(3), 2);
  EXPECT_EQ(Int63n(0), 0);  // no draw for an empty range
  EXPECT_EQ(bounds, (std::vector<int64_t>{100, 3}));
  SetDrawForTest(nullptr);
  Seed(7);
  int64_t a = Int63n(1'000'000);
  Seed(7);
  EXPECT_EQ(Int63n(1'000'000), a);
  EXPECT_EQ(bounds.size(), 2u);
}

TEST_F(RandTest, EqualBoundsLeaveTheSourceAlone) {
  Seed(7);
  int64_t want = Int63n(int64_t{1} << 40);
  // Seeding again restarts the sequence. Had RandInt(5, 5) drawn or reseeded, the next draw would
  // no longer match `want`.
  Seed(7);
  EXPECT_EQ(RandInt(5, 5), 5);
  EXPECT_EQ(Int63n(int64_t{1} << 40), want);
}

TEST_F(RandTest, RandIntReseedsFromTheClock) {
  const int64_t ns = 1'709'618'829'123'456'789;
  PinClock(ns);
  int64_t a = RandInt(0, int64_t{1} << 40);
  EXPECT_EQ(RandInt(0, int64_t{1} << 40), a);  // same instant, same draw
  EXPECT_EQ(RandInt(int64_t{1} << 40, 0), a);  // bounds in either order
  Seed(static_cast<uint64_t>(ns));
  EXPECT_EQ(Int63n(int64_t{1} << 40), a);  // the shared source, seeded by time
  PinClock(ns + 1);
  EXPECT_NE(RandInt(0, int64_t{1} << 40), a);
}

TEST_F(RandTest, RandIntRangeWithSwappedBounds) {
  std::set<int64_t> seen;
  for (int64_t i = 0; i < 300; ++i) {
    PinClock(1'000'000 + i);
    int64_t v = RandInt(9, 3);
    ASSERT_GE(v, 3);
    ASSERT_LE(v, 8);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 6u);  // 3..8, never 9
  PinClock(5);
  int64_t v = RandInt(-2, -1);
  EXPECT_EQ(v, -2);
  // The width of this range, 2^64 - 1, does not fit in int64_t, so a plain signed subtraction of
  // the bounds would overflow.
  int64_t full = RandInt(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  EXPECT_LT(full, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace libs::utils
