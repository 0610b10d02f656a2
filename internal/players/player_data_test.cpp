/*
 * Checks the stored JSON text of PlayerData, reading it back, and the daily reset, with no
 * database involved. A fixture fixes the time zone around each test, since written times and day
 * borders depend on it, and puts the old one back afterwards. The writing, round-trip and reset
 * tests start from one sample record whose counters all differ, so a value in the wrong field
 * shows. Expected texts and field lists are spelled out by hand instead of being taken from the
 * tables under test.
 */
#include "internal/players/player_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace sharesrv::players {
namespace {

// Pins the local zone: the document's times and the day are local.
class PlayerDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (had_tz_) saved_tz_ = tz;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override {
    // An unset TZ differs from an empty one, so it is removed again and not set to an empty text.
    if (had_tz_) {
      ::setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  static time::Time Local(const char* text) { return time::Time::ParseLocal(text).value(); }

  bool had_tz_ = false;
  std::string saved_tz_;
};

// Leaves the times zero and the map empty for the tests to fill. The numbers follow the order of
// the written keys, 1 to 20 and then -21, which also covers a minus sign.
PlayerData Sample() {
  PlayerData d;
  d.FissionUsers = 1;
  d.ShareToTimeline = 2;
  d.ShareToTimelineDays = 3;
  d.ShareToGroup = 4;
  d.ShareToGroupDays = 5;
  d.ShareToFriend = 6;
  d.ShareToFriendDays = 7;
  d.AD = 8;
  d.AppAD = 9;
  d.ADDays = 10;
  d.AppADDays = 11;
  d.ShareRejectCount = 12;
  d.TodayShareToFriend = 13;
  d.TodayShareToGroup = 14;
  d.TodayShareToTimeline = 15;
  d.TodayAD = 16;
  d.TodayAppAD = 17;
  d.TodayFissionUsers = 18;
  d.TodayAwardShares = 19;
  d.TodayAwardAds = 20;
  d.FissionUserShareCount = -21;
  return d;
}

constexpr char kCounters[] =
    "\"fu\":1,\"stt\":2,\"d_stt\":3,\"stg\":4,\"d_stg\":5,\"stf\":6,\"d_stf\":7,\"ad\":8,"
    "\"app_ad\":9,\"d_ad\":10,\"d_app_ad\":11,\"src\":12,\"t_stf\":13,\"t_stg\":14,\"t_stt\":15,"
    "\"t_ad\":16,\"t_app_ad\":17,\"t_fu\":18,\"d_award_s\":19,\"d_award_ad\":20,\"fusc\":-21";

TEST_F(PlayerDataTest, DocumentKeysAndOrderAreExact) {
  PlayerData d = Sample();
  d.UpdateTime = Local("2024-03-05 14:07:09");
  d.LastFissionTime = Local("2024-03-04 08:00:00");
  d.FuncStatusMap["share_ok"] = {3, 1709618829};
  // The map is sorted by tag, so share_ok is written before tree<&> whatever the insertion order.
  // This tag also checks that <, & and > are not escaped.
  d.FuncStatusMap["tree<&>"] = {1, 1709600000};
  EXPECT_EQ(d.MarshalJSON(),
            std::string("{\"up\":\"2024-03-05 14:07:09\",\"adft\":\"\",\"l_ft\":\"2024-03-04 "
                        "08:00:00\",\"l_adt\":\"\",") +
                kCounters +
                ",\"fsm\":{\"share_ok\":{\"v\":3,\"lt\":1709618829},\"tree<&>\":{\"v\":1,\"lt\":"
                "1709600000}}}");

  // Empty map: no "fsm"; zero times are written as empty texts.
  EXPECT_EQ(
      Sample().MarshalJSON(),
      std::string("{\"up\":\"\",\"adft\":\"\",\"l_ft\":\"\",\"l_adt\":\"\",") + kCounters + "}");
}

TEST_F(PlayerDataTest, DocumentReadsBackToTheSameRecord) {
  PlayerData d = Sample();
  d.UpdateTime = Local("2024-03-05 14:07:09");
  // A tag with bytes outside ASCII must survive quoting and parsing, and -1 checks the sign of the
  // 64-bit field.
  d.FuncStatusMap["m\xe5\x88\x86\xe4\xba\xab\xf0\x9f\x98\x80"] = {7, -1};
  PlayerData back;
  ASSERT_FALSE(back.UnmarshalJSON(d.MarshalJSON()));
  // Three times are unset here: they go out as empty texts and must come back equal to the zero
  // time.
  EXPECT_EQ(back, d);
}

TEST_F(PlayerDataTest, ReadingKeepsAbsentKeysAndIgnoresUnknownOnes) {
  PlayerData d;
  d.AD = 5;
  // Not zero, so that a null which leaves the number alone can be told from one that clears it.
  d.FissionUsers = 9;
  d.FuncStatusMap["old"] = {1, 2};
  ASSERT_FALSE(d.UnmarshalJSON(
      R"({"stt":3,"extra":{"x":[1,2]},"fsm":{"new":{"v":4,"lt":99,"zz":1}},"up":"yesterday",)"
      R"("l_ft":null,"T_AD":6,"fu":null})"));
  EXPECT_EQ(d.AD, 5);                  // absent: kept
  EXPECT_EQ(d.ShareToTimeline, 3);     // read
  EXPECT_EQ(d.TodayAD, 6);             // keys match regardless of case
  EXPECT_EQ(d.FissionUsers, 9);        // null leaves a number as it was
  EXPECT_TRUE(d.UpdateTime.IsZero());  // text that does not read: zero time
  EXPECT_TRUE(d.LastFissionTime.IsZero());
  EXPECT_EQ(d.FuncStatusMap.size(), 2u);  // entries are added to the map
  EXPECT_EQ(d.FuncStatusMap["new"], (FuncStatus{4, 99}));
  EXPECT_EQ(d.FuncStatusMap["old"], (FuncStatus{1, 2}));
}

TEST_F(PlayerDataTest, ValuesOfTheWrongKindFailTheRead) {
  const char* docs[] = {
      R"({"ad":1,"stt":"3"})",         // text for a number
      R"({"ad":1,"stt":2147483648})",  // above int32
      R"({"ad":1,"stt":1.5})",         // fraction
      R"({"ad":1,"fsm":[1]})",         // list for the map
      R"({"ad":1,"fsm":{"t":{"v":true}}})",
      R"([1,2])",
      R"({"ad":1,)",
      "",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    PlayerData d;
    EXPECT_TRUE(d.UnmarshalJSON(doc));
    // What came before the bad value was read.
    if (std::string_view(doc).starts_with("{\"ad\":1,\"")) {
      // The prefix tested above ends in a quote, which leaves out the truncated {"ad":1, document:
      // that one fails in the parser, before a field is written.
      EXPECT_EQ(d.AD, 1);
    }
  }
  PlayerData d;
  d.AD = 4;
  EXPECT_FALSE(d.UnmarshalJSON("null"));
  EXPECT_EQ(d.AD, 4);
}

TEST_F(PlayerDataTest, DailyResetZeroesOnlyTodaysCounters) {
  struct Case {
    const char* up;  // nullptr: the zero time
    const char* now;
    bool reset;
  };
  // The first pair is two seconds apart and the second almost 24 hours: the calendar day decides,
  // not the time elapsed.
  const Case cases[] = {
      {"2024-03-04 23:59:59", "2024-03-05 00:00:01", true},  // local midnight passed
      {"2024-03-05 00:00:00", "2024-03-05 23:59:59", false},
      {"2023-03-05 12:00:00", "2024-03-04 12:00:00", true},  // same day of year, a year on
      {nullptr, "2024-03-05 12:00:00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    PlayerData d = Sample();
    d.FuncStatusMap["share_ok"] = {3, 100};
    if (c.up) d.UpdateTime = Local(c.up);
    PlayerData before = d;
    d.ResetDaily(Local(c.now));
    if (!c.reset) {
      EXPECT_EQ(d, before);
      continue;
    }
    PlayerData want = before;
    // Listed apart from kDaily, so a counter missing from that table, or one wrongly added to it,
    // makes the comparison fail.
    for (int32_t* f :
         {&want.ShareRejectCount, &want.TodayAD, &want.TodayAppAD, &want.TodayFissionUsers,
          &want.TodayAwardShares, &want.TodayAwardAds, &want.TodayShareToFriend,
          &want.TodayShareToGroup, &want.TodayShareToTimeline}) {
      *f = 0;
    }
    EXPECT_EQ(d, want);  // lifetime, day counts, fusc, times and the map kept
  }
}

}  // namespace
}  // namespace sharesrv::players
