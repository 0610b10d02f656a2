/*
 * Checks ParseFuncConf on whole documents, without a database. A document that sets each key is
 * compared with a record filled by hand, then come defaults and key matching, and last a list of
 * documents that must each give an error.
 */
#include "internal/funcpoint/func_conf.h"

#include <gtest/gtest.h>

namespace sharesrv::funcpoint {
namespace {

TEST(FuncConfTest, EveryKeyOfTheStoredDocumentIsRead) {
  // No value here equals the default of its field, so a key missing from the decoder's table makes
  // the comparison at the end fail.
  auto [c, err] = ParseFuncConf(R"({
    "tag":"settle","used":2,"allow_action_type":15,"level_action":{"1":3,"2":12},
    "ad_first":true,"ignore_force_type":true,"daily_limit":5,"daily_limit_vip":9,
    "platform":12,"is_controller":true,"opt_channels":["c1","c2"],
    "reject_limit":{"min":2,"max":5},"start_prob":40,"prob_step":10,
    "reject_msg":["r1","r2"],"force_action_order":["share","ad"],
    "ip_action":{"10.0.0.1":4},"app_action":{"wx1":{"ch1":2,"0":1}},
    "is_award":true,"is_award_ad":true,"share_self":true,"have_award":true,"remark":"note"})");
  ASSERT_FALSE(err) << err.Text();
  FuncConf want;
  want.Tag = "settle";
  want.Used = 2;
  want.AllowActionType = 15;
  want.LevelAction = {{1, 3}, {2, 12}};
  want.ADFirst = true;
  want.IgnoreForceType = true;
  want.DailyLimit = 5;
  want.DailyLimitVIP = 9;
  want.Platform = 12;
  want.IsController = true;
  want.OptChannels = {"c1", "c2"};
  want.RejectLimit = FuncRejectLimit{2, 5};
  want.StartProb = 40;
  want.ProbStep = 10;
  want.RejectMsg = {"r1", "r2"};
  want.ForceActionOrder = {"share", "ad"};
  want.IPAction = {{"10.0.0.1", 4}};
  want.AppAction = {{"wx1", {{"ch1", 2}, {"0", 1}}}};
  want.IsAward = true;
  want.IsAwardAD = true;
  want.ShareSelf = true;
  want.HaveAward = true;
  want.Remark = "note";
  EXPECT_EQ(c, want);
}

TEST(FuncConfTest, UsedDefaultsToOneAndDocumentsFailWhole) {
  EXPECT_EQ(ParseFuncConf("{}").first.Used, 1);
  // An explicit 0 is kept, so the default of 1 stands only for an absent key.
  EXPECT_EQ(ParseFuncConf(R"({"used":0})").first.Used, 0);
  // Keys match whatever their letter case.
  EXPECT_EQ(ParseFuncConf(R"({"USED":3,"Allow_Action_Type":2})").first.AllowActionType, 2);
  // A null leaves the optional empty; it does not make a limit of 0 and 0.
  EXPECT_FALSE(ParseFuncConf(R"({"reject_limit":null})").first.RejectLimit.has_value());

  const char* bad[] = {
      R"({"allow_action_type":256})",         // mask above 255
      R"({"used":1.0})",                      // a fraction
      R"({"level_action":{"one":1}})",        // key not a number
      R"({"app_action":{"wx":{"ch":300}}})",  // nested mask out of range
      R"({"ip_action":["10.0.0.1"]})",        // wrong kind
      R"({"ad_first":"true"})",
      R"({"tag":)",  // malformed
      "[]",
  };
  // Only the error is checked, not the record returned beside it. The text is printed to show
  // which document failed.
  for (const char* doc : bad) EXPECT_TRUE(ParseFuncConf(doc).second) << doc;
}

}  // namespace
}  // namespace sharesrv::funcpoint
