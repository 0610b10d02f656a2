/*
 * Checks the two halves of the limit record without a database: decoding a document through
 * ParseLimit, and the level that Level picks from LevelFission. The decoding test compares a
 * complete document with a record built by hand. The level test runs a table of cases over
 * ordinary, overlapping, tied and empty range tables.
 */
#include "internal/limit/limit.h"

#include <gtest/gtest.h>

namespace sharesrv::limit {
namespace {

// Every scalar key carries a different number, so two keys wired to each other's members would
// show up as a mismatch, as would a key missing from the decode table.
TEST(LimitTest, EveryKeyOfTheStoredDocumentIsRead) {
  auto [l, err] = ParseLimit(R"({
    "client_daily_ad":1,"client_daily_ad_app":2,"daily_ad":3,"daily_ad_app":4,"vip_daily_ad":5,
    "daily_success_share_threshold":6,"app_channel_daily_share":{"ch":7},
    "ad_min_interval_second":8,"allshare_timeline_prob":9,
    "level_fission":{"1":{"min":0,"max":10}},"level_min_reject":{"1":2},
    "level_max_reject":{"1":5},"level_extra_prob":{"3":10},"level_ad_prob":{"3":20},
    "reject_msg_timeline":"tl","reject_msg":["a"],"noad_codes":["n"],
    "ignore_share_register_funcs":["f"],"disable_group_channelds":["dg"],
    "app_share_group_ids":["g"],"mini_ad_regions":[440300],"mini_ad_apps":["m"],
    "level_buy_soueces":["s"],"ad_channel_appid":{"ch":["wx1","wx2"]},
    "app_recharge_no_ad":11,"app_recharge_no_ad_prob":12,"fission_user_share_count":13,
    "mini_game_share_show_normal":14,"app_share_show_normal":15,
    "mini_game_share_show_limit":16,"app_share_show_limit":17})");
  ASSERT_FALSE(err) << err.Text();
  Limit want;
  want.ClientAD = 1;
  want.ClientAdApp = 2;
  want.DailyAD = 3;
  want.DailyADApp = 4;
  want.VipDailyAd = 5;
  want.DailySuccessShareThreshold = 6;
  want.AppChannelDailyShare = {{"ch", 7}};
  want.ADMinIntervalSecond = 8;
  want.AllShareTimelineProb = 9;
  want.LevelFission = {{1, {0, 10}}};
  want.LevelMinReject = {{1, 2}};
  want.LevelMaxReject = {{1, 5}};
  want.LevelExtraProb = {{3, 10}};
  want.LevelExtraADProb = {{3, 20}};
  want.RejectMsgTimeline = "tl";
  want.RejectMsg = {"a"};
  want.NoADCodes = {"n"};
  want.IgnoreShareRegisterFuncs = {"f"};
  want.DisableGroupChannels = {"dg"};
  want.AppShareGroupIDs = {"g"};
  want.MiniADRegions = {440300};
  want.MiniADApps = {"m"};
  want.LevelBuySources = {"s"};
  want.ADChannelAppID = {{"ch", {"wx1", "wx2"}}};
  want.AppRechargeNoAD = 11;
  want.AppRechargeNoAdProb = 12;
  want.FissionUserShareCount = 13;
  want.MiniGameShareShowNormal = 14;
  want.AppShareShowNormal = 15;
  want.MiniGameShareShowLimit = 16;
  want.AppShareShowLimit = 17;
  // The defaulted operator== compares all members, so a field added to Limit is covered here only
  // once the document and the expected record both set it.
  EXPECT_EQ(l, want);

  // A wrong type anywhere in the document fails the whole parse: a fraction in an int32 list, an
  // array where a range object belongs, and a quoted number.
  EXPECT_TRUE(ParseLimit(R"({"mini_ad_regions":[1.5]})").second);
  EXPECT_TRUE(ParseLimit(R"({"level_fission":{"1":[0,10]}})").second);
  EXPECT_TRUE(ParseLimit(R"({"daily_ad":"3"})").second);
  // An empty object is valid and leaves all members at their defaults.
  EXPECT_EQ(ParseLimit("{}").first, Limit{});
}

TEST(LimitTest, LevelOfAFissionCount) {
  struct Case {
    std::map<int32_t, RangValue> table;
    int32_t fusc;
    int64_t want;
  };
  // Adjacent ranges without a gap: 5 falls in the first and 15 in the second, while 25 passes the
  // largest Max of 20 and gives 2 + 1 = 3.
  const std::map<int32_t, RangValue> two = {{1, {0, 10}}, {2, {11, 20}}};
  // Overlapping ranges: the lowest key holding the count wins, whatever the
  // order the document listed them in.
  const std::map<int32_t, RangValue> overlap = {{5, {0, 100}}, {3, {0, 50}}};
  // Equal maxima: the lower key is the best; a gap falls to it.
  const std::map<int32_t, RangValue> equal_max = {{4, {30, 40}}, {2, {0, 10}}, {7, {35, 40}}};
  // In equal_max, 20 lies in no range. Key 2 sets the best Max to 10, key 4 raises it to 40 and
  // key 7 only ties, so the answer is 4, and 41 gives 5. In overlap, 70 misses key 3 and is held
  // by key 5, while 101 exceeds the Max of 100 and gives 6.
  const Case cases[] = {
      {{}, 0, 0},         {{}, -3, 0},
      {{}, 1, 1},         {two, 5, 1},
      {two, 15, 2},       {two, 25, 3},
      {two, -1, 2},  // below every range: the key of the largest maximum
      {overlap, 20, 3},   {overlap, 70, 5},
      {overlap, 101, 6},  {equal_max, 20, 4},
      {equal_max, 41, 5}, {{{1, {5, 0}}, {2, {0, -1}}}, 3, 1},  // maxima of 0 or less never count
  };
  for (const auto& c : cases) {
    Limit l;
    l.LevelFission = c.table;
    // The cases have no names, so the count and table size in the message identify the one that
    // failed.
    EXPECT_EQ(l.Level(c.fusc), c.want) << "fusc " << c.fusc << " table size " << c.table.size();
  }
  // A level past the highest int32 key does not wrap.
  Limit l;
  l.LevelFission = {{2147483647, {0, 10}}};
  EXPECT_EQ(l.Level(11), 2147483648LL);
}

}  // namespace
}  // namespace sharesrv::limit
