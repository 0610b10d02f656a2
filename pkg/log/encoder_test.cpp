/*
 * Compares the encoder's output with exact strings: times, shortened caller paths, a whole entry
 * and doubles as JSON. Tests that print a time start from one fixed UTC instant and run under a
 * fixture that sets the process's time zone, so the result does not depend on the machine.
 */
#include "pkg/log/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "pkg/log/log.h"

namespace sharesrv::log {
namespace {

using namespace std::chrono_literals;

// 2024-03-05 06:07:09 UTC, which is 14:07:09 at UTC+8.
time::TimePoint At(std::chrono::nanoseconds after) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 6;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // timegm reads the fields as UTC whatever TZ says; tm_mon counts from 0, so 2 is March.
  return time::FromUnixSeconds(timegm(&tm)) + after;
}

class PinnedZone : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("CST-8"); }
  // Leaves UTC behind, not the zone the process started with.
  void TearDown() override { SetZone("UTC0"); }
  // POSIX zone texts count westward, so "CST-8" is eight hours ahead of UTC; tzset makes the C
  // library take up the changed variable.
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

TEST_F(PinnedZone, TimeHasFourCutDecimals) {
  struct Case {
    std::chrono::nanoseconds after;
    std::string want;
  };
  // The fraction is whole nanoseconds divided by 100000: 42999999 gives 429, padded to 0429, and
  // 99us gives 0.
  const Case cases[] = {
      {0ns, "2024-03-05 14:07:09.0000"},
      {42900us, "2024-03-05 14:07:09.0429"},
      {42999999ns, "2024-03-05 14:07:09.0429"},  // cut, not rounded
      {99us, "2024-03-05 14:07:09.0000"},
      {100us, "2024-03-05 14:07:09.0001"},
      {999999999ns, "2024-03-05 14:07:09.9999"},
      {10h, "2024-03-06 00:07:09.0000"},  // next local day
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTime(out, At(c.after));
    EXPECT_EQ(out, c.want) << c.after.count();
  }
}

TEST_F(PinnedZone, TimeFollowsTheLocalZone) {
  SetZone("UTC0");
  std::string out;
  AppendTime(out, At(0ns));
  EXPECT_EQ(out, "2024-03-05 06:07:09.0000");
}

TEST(ShortCaller, KeepsLastDirectoryAndFile) {
  EXPECT_EQ(ShortCaller("/work/repo/pkg/log/log.cpp"), "log/log.cpp");
  EXPECT_EQ(ShortCaller("log/log.cpp"), "log/log.cpp");
  EXPECT_EQ(ShortCaller("log.cpp"), "log.cpp");
  // The only slash is at index 0, so there is no directory name to keep and the path comes back
  // whole.
  EXPECT_EQ(ShortCaller("/log.cpp"), "/log.cpp");
}

TEST_F(PinnedZone, EntryMembersInOrder) {
  std::string out;
  // Kept in a variable so the expected text can use the same line number, wherever this line
  // moves.
  auto loc = SourceLoc::current();
  EncodeEntry(out, Level::Fatal, At(42900us), loc, "bad \"thing\"\n", R"(,"k":1)", "f\n\tx.cpp:3");
  EXPECT_EQ(out,
            R"({"lv":"fatal","ts":"2024-03-05 14:07:09.0429","caller":"log/encoder_test.cpp:)" +
                std::to_string(loc.line()) +
                R"(","msg":"bad \"thing\"\n","k":1,"stack":"f\n\tx.cpp:3"})" + "\n");
}

TEST(JSONFloat, Forms) {
  struct Case {
    double in;
    std::string want;
  };
  // Both bounds are covered: 1e-6 still prints in fixed notation, while 1e21 is the first large
  // value in scientific.
  const Case cases[] = {
      {0, "0"},
      {2, "2"},
      {-1.5, "-1.5"},
      {0.0429, "0.0429"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
      {std::numeric_limits<double>::infinity(), R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::AppendJSONFloat(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace sharesrv::log
