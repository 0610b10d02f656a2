/*
 * Checks Time's parsing, formatting, comparison and clock conversions against fixed Unix seconds.
 * Results depend on two process-wide settings, the TZ variable and the replaceable clock, so the
 * fixture restores both after each test. A test calls Zone before it parses or formats local
 * times; the named zones must exist in the host's zone database.
 */
#include "pkg/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace sharesrv::time {
namespace {

// Pins the host zone for one test and restores it afterwards.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    // An empty function clears the override, so a clock pinned by one test does not reach the
    // next.
    SetNowForTest(nullptr);
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so the change is applied here.
    tzset();
  }

 private:
  // Empty means TZ was unset, which TearDown restores with unsetenv; a TZ set to empty text is
  // kept as such.
  std::optional<std::string> saved_;
};

TEST_F(TimeTest, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.String(), "");
  EXPECT_EQ(t.MarshalJSON(), "\"\"");
  EXPECT_EQ(t.Unix(), -62135596800);
  // The zero time's seconds lie below -kMaxSec (about -9.2 billion), so the conversion saturates
  // instead of overflowing.
  EXPECT_EQ(t.ToTimePoint(), TimePoint::min());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());  // the epoch is an ordinary time
}

TEST_F(TimeTest, RoundTripInPinnedZones) {
  struct Case {
    const char* tz;
    int64_t unix;  // of 2024-03-05 14:07:09 local
  };
  // One wall time, three instants: Shanghai is 28,800 s before the UTC row (+8 h), New York 18,000
  // s after it (-5 h).
  const Case cases[] = {
      {"Asia/Shanghai", 1709618829},
      {"America/New_York", 1709665629},
      {"UTC", 1709647629},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    Time t;
    t.UnmarshalJSON("\"2024-03-05 14:07:09\"");
    EXPECT_FALSE(t.IsZero()) << c.tz;
    EXPECT_TRUE(t.IsLocal()) << c.tz;
    EXPECT_EQ(t.Unix(), c.unix) << c.tz;
    EXPECT_EQ(t.String(), "2024-03-05 14:07:09") << c.tz;
    EXPECT_EQ(t.MarshalJSON(), "\"2024-03-05 14:07:09\"") << c.tz;

    Time back;
    back.UnmarshalJSON(t.MarshalJSON());
    EXPECT_EQ(back, t) << c.tz;
  }
}

TEST_F(TimeTest, TextFollowsTheTimesOwnZone) {
  Zone("America/New_York");
  Time local = Time::FromUnix(1709618829);  // 06:07:09 UTC
  EXPECT_EQ(local.String(), "2024-03-05 01:07:09");
  Zone("Asia/Shanghai");
  // A local Time stores no offset; String looks the zone up at each call.
  EXPECT_EQ(local.String(), "2024-03-05 14:07:09");  // local follows the host zone

  Time fixed = Time::InZone(FromUnixSeconds(1709618829), std::chrono::hours(-5));
  EXPECT_FALSE(fixed.IsLocal());
  EXPECT_EQ(fixed.String(), "2024-03-05 01:07:09");
  EXPECT_TRUE(fixed.Equal(local));
  EXPECT_FALSE(fixed == local);  // same instant, other zone
  EXPECT_EQ(Time::InZone(FromUnixSeconds(0), std::chrono::seconds(0)).String(),
            "1970-01-01 00:00:00");
}

TEST_F(TimeTest, UnmarshalTable) {
  Zone("Asia/Shanghai");
  struct Case {
    std::string data;
    bool zero;
    int64_t unix;
    int32_t nsec;
  };
  const int64_t base = 1709618829;  // 2024-03-05 14:07:09 +08
  // The LMT row works because Shanghai's offset in year 1 is 8:05:43, so subtracting it lands
  // exactly on the zero instant. A trailing '.' without a digit stays unread and fails the
  // end-of-text check; of doubled quotes only the outer pair is dropped.
  const Case cases[] = {
      {"\"2024-03-05 14:07:09\"", false, base, 0},
      {"2024-03-05 14:07:09", false, base, 0},  // no quotes: read as it is
      {"\"2024-03-05 14:07:09.123456\"", false, base, 123456000},
      {"\"2024-03-05 14:07:09,5\"", false, base, 500000000},
      {"\"2024-03-05 14:07:09.1234567891234\"", false, base, 123456789},
      {"\"2024-03-05 4:07:09\"", false, base - 10 * 3600, 0},
      {"\"0001-01-01 08:05:43\"", true, 0, 0},  // the zero instant in local LMT
      {"\"yesterday\"", true, 0, 0},
      {"null", true, 0, 0},
      {"\"\"", true, 0, 0},
      {"\"", true, 0, 0},
      {"", true, 0, 0},
      {"\"2024-03-05 14:07:09", true, 0, 0},
      {"2024-03-05 14:07:09\"", true, 0, 0},
      {"\"2024-03-05 14:07:09.\"", true, 0, 0},
      {"\"2024-03-05 14:07:09Z\"", true, 0, 0},
      {"\"2024-03-05T14:07:09\"", true, 0, 0},
      {"\"2024-3-05 14:07:09\"", true, 0, 0},
      {"\"2024-02-30 00:00:00\"", true, 0, 0},
      {"\"2024-03-05 24:00:00\"", true, 0, 0},
      {"\"2024-03-05 14:60:00\"", true, 0, 0},
      {"\"2024-03-05 14:07:60\"", true, 0, 0},
      {"\" 2024-03-05 14:07:09\"", true, 0, 0},
      {"\"2024-03-05  14:07:09\"", true, 0, 0},
      {"\"\"2024-03-05 14:07:09\"\"", true, 0, 0},
      {"12345", true, 0, 0},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(42);  // a failed read must reset an earlier value
    t.UnmarshalJSON(c.data);
    EXPECT_EQ(t.IsZero(), c.zero) << c.data;
    // Rows that expect the zero time leave unix and nsec as unused fillers.
    if (!c.zero) {
      EXPECT_EQ(t.Unix(), c.unix) << c.data;
      EXPECT_EQ(t.Nanosecond(), c.nsec) << c.data;
    }
  }
}

TEST_F(TimeTest, LocalTimesAcrossDaylightSavingChanges) {
  Zone("America/New_York");
  // 02:30 does not exist on 2024-03-10: the offset after the change applies.
  auto gap = Time::ParseLocal("2024-03-10 02:30:00");
  ASSERT_TRUE(gap);
  // 02:30 read as UTC falls before the change, giving -5 h and 07:30 UTC; the second lookup there
  // gives -4 h, so the result is 06:30 UTC, shown as 01:30 EST.
  EXPECT_EQ(gap->Unix(), 1710052200);
  EXPECT_EQ(gap->String(), "2024-03-10 01:30:00");
  // 01:30 happens twice on 2024-11-03: the earlier (daylight) one is taken.
  auto twice = Time::ParseLocal("2024-11-03 01:30:00");
  ASSERT_TRUE(twice);
  // Both lookups, at 01:30 and 05:30 UTC, precede the change at 06:00 UTC, so -4 h stands.
  EXPECT_EQ(twice->Unix(), 1730611800);
  EXPECT_EQ(twice->String(), "2024-11-03 01:30:00");
}

TEST_F(TimeTest, NowIsLocalAndFollowsTheClock) {
  Zone("Asia/Shanghai");
  SetNowForTest([] { return FromUnixSeconds(1709618829) + std::chrono::milliseconds(250); });
  Time now = Time::Now();
  EXPECT_TRUE(now.IsLocal());
  EXPECT_EQ(now.Unix(), 1709618829);
  EXPECT_EQ(now.Nanosecond(), 250'000'000);
  EXPECT_EQ(now.String(), "2024-03-05 14:07:09");
  EXPECT_EQ(now.ToTimePoint(), FromUnixSeconds(1709618829) + std::chrono::milliseconds(250));
  EXPECT_EQ(Time::FromTimePoint(now.ToTimePoint()), now);
}

TEST_F(TimeTest, PreEpochInstants) {
  Zone("UTC");
  auto tp = FromUnixSeconds(-1) + std::chrono::milliseconds(500);  // 1969-12-31 23:59:59.5
  Time t = Time::FromTimePoint(tp);
  // Half a second before the epoch is -500,000,000 ns; FromUnix borrows one second, leaving -1 s
  // plus 500,000,000 ns, so nanoseconds stay non-negative.
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 500'000'000);
  EXPECT_EQ(t.String(), "1969-12-31 23:59:59");
  EXPECT_EQ(t.ToTimePoint(), tp);
  EXPECT_TRUE(t.Before(Time::FromUnix(0)));
  EXPECT_TRUE(Time::FromUnix(0).After(t));
}

TEST_F(TimeTest, LogsAsItsJSONForm) {
  Zone("Asia/Shanghai");
  Time t = Time::FromUnix(1709618829);
  std::string out;
  LogValue(out, t);
  EXPECT_EQ(out, "\"2024-03-05 14:07:09\"");
}

}  // namespace
}  // namespace sharesrv::time
