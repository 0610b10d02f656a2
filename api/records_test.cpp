/*
 * Pins the exact JSON text of the share, limit and request records and of the reply envelopes,
 * then checks that Reset brings them back to their empty state. Filled sample records and their
 * expected texts are defined once and reused: the envelope tests embed them under "data", and the
 * Reset tests compare against them. Key order, escaping and left-out keys are all part of the
 * comparison, so a change in a record's output has to be matched here.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/award.h"
#include "api/limit_info.h"
#include "api/response.h"
#include "api/share_data.h"
#include "pkg/log/log.h"

namespace sharesrv::api {
namespace {

// AppendJSON adds to the end of the string it is given, so each call starts from an empty one. The
// overload is picked by the type of v.
template <class T>
std::string JSON(const T& v, JSONForm form = JSONForm::kStandard) {
  std::string out;
  AppendJSON(out, v, form);
  return out;
}

// The initialisers are positional and must follow the member order of LimitInfo. The counters 1 to
// 8 come out as share_limit through use_limit in that order. The negative and the large award, the
// tag with angle brackets and the tag without items each exercise a special case of the writer.
LimitInfo FullLimitInfo() {
  return LimitInfo{1,
                   2,
                   3,
                   4,
                   5,
                   6,
                   7,
                   8,
                   std::map<std::string, int64_t>{{"20", -3}, {"1001", 5000000000}},
                   {{"a", {4, 5, 6}}, {"<b>", {1, 2, 3}}, {"empty", {}}}};
}

// Sets every member to a value that is neither zero nor empty, so a Reset that misses one leaves a
// visible trace in the JSON. Title and Url contain the characters <, > and &, which the two JSON
// forms write differently.
RespShareData FullShareData() {
  RespShareData v;
  v.Type = "share";
  v.Func = "settle";
  v.Material = "card";
  v.MaterialId = 12;
  v.WxId = "wx01";
  v.IsSysShare = 1;
  v.Domain = "d.example.com";
  v.Title = "<b>Win</b>";
  v.Url = "https://d.example.com/l?a=1&b=2";
  v.Image = "https://img/1.png";
  v.Text = "中文 text";
  v.Shared = 2;
  v.SharedAward = 3;
  v.Ad = 4;
  v.AdAward = 5;
  v.Times = 6;
  v.AdShowLimit = 7;
  v.ShareShowLimit = 8;
  v.FissionUserShareCount = 9;
  v.Uuid = "0b3c";
  v.Method = 16;
  v.Transmitargs = "k=v";
  v.Needreport = 1;
  v.Syncreport = 1;
  return v;
}

const std::string kFullShareData =
    R"({"type":"share","func":"settle","material":"card","materialid":12,"wxid":"wx01",)"
    R"("is_system_share":1,"domain":"d.example.com","title":"\u003cb\u003eWin\u003c/b\u003e",)"
    R"("url":"https://d.example.com/l?a=1\u0026b=2","image":"https://img/1.png",)"
    R"("desc":"中文 text","share_limit":2,"share_a_limit":3,"ad_limit":4,"ad_a_limit":5,)"
    R"("use_limit":6,"ad_show_all":7,"share_show_all":8,"fusc":9,"uuid":"0b3c","method":16,)"
    R"("transmitargs":"k=v","needreport":1,"syncreport":1})";

// Each key of this record is written even at zero or empty; none is left out.
const std::string kZeroShareData =
    R"({"type":"","func":"","material":"","materialid":0,"wxid":"","is_system_share":0,)"
    R"("domain":"","title":"","url":"","image":"","desc":"","share_limit":0,"share_a_limit":0,)"
    R"("ad_limit":0,"ad_a_limit":0,"use_limit":0,"ad_show_all":0,"share_show_all":0,"fusc":0,)"
    R"("uuid":"","method":0,"transmitargs":"","needreport":0,"syncreport":0})";

// Unlike the counters, awards has a null state, and fs_limit disappears when it is empty. The
// envelope test reuses this text for a report whose data is present but zero.
const std::string kZeroLimitInfo =
    R"({"share_limit":0,"share_a_limit":0,"ad_limit":0,"ad_a_limit":0,"ad_show_all":0,)"
    R"("share_show_all":0,"fusc":0,"use_limit":0,"awards":null})";

TEST(RecordJSON, LimitInfo) {
  struct Case {
    std::string label;
    LimitInfo v;
    JSONForm form;
    std::string want;
  };
  LimitInfo empty_awards;
  // Engages the optional with an empty map, which must be written as {} and not as null.
  empty_awards.Prop.emplace();
  LimitInfo limit_route;  // limit route: fs_limit set, awards null
  limit_route.FsLimit = {{"shake", {3, 5, 0}}, {"money", {1, 2, 0}}};
  // In the cases with all members set, a tag without items is written as {} with no "item" key.
  // "<b>" sorts before "a" because the order follows the raw key bytes, not the escaped text.
  const Case cases[] = {
      {"all zero: counters written, awards null, fs_limit left out", LimitInfo{},
       JSONForm::kStandard, kZeroLimitInfo},
      {"present but empty awards", empty_awards, JSONForm::kStandard,
       R"({"share_limit":0,"share_a_limit":0,"ad_limit":0,"ad_a_limit":0,"ad_show_all":0,)"
       R"("share_show_all":0,"fusc":0,"use_limit":0,"awards":{}})"},
      {"limit route", limit_route, JSONForm::kStandard,
       R"({"share_limit":0,"share_a_limit":0,"ad_limit":0,"ad_a_limit":0,"ad_show_all":0,)"
       R"("share_show_all":0,"fusc":0,"use_limit":0,"awards":null,)"
       R"("fs_limit":{"money":{"item":[1,2,0]},"shake":{"item":[3,5,0]}}})"},
      {"all set, standard: keys sorted by bytes and escaped", FullLimitInfo(), JSONForm::kStandard,
       R"({"share_limit":1,"share_a_limit":2,"ad_limit":3,"ad_a_limit":4,"ad_show_all":5,)"
       R"("share_show_all":6,"fusc":7,"use_limit":8,"awards":{"1001":5000000000,"20":-3},)"
       R"("fs_limit":{"\u003cb\u003e":{"item":[1,2,3]},"a":{"item":[4,5,6]},"empty":{}}})"},
      {"all set, fast", FullLimitInfo(), JSONForm::kFast,
       R"({"share_limit":1,"share_a_limit":2,"ad_limit":3,"ad_a_limit":4,"ad_show_all":5,)"
       R"("share_show_all":6,"fusc":7,"use_limit":8,"awards":{"1001":5000000000,"20":-3},)"
       R"("fs_limit":{"<b>":{"item":[1,2,3]},"a":{"item":[4,5,6]},"empty":{}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSON(c.v, c.form), c.want) << c.label;
}

TEST(RecordJSON, RespShareData) {
  EXPECT_EQ(JSON(RespShareData{}), kZeroShareData);
  EXPECT_EQ(JSON(FullShareData()), kFullShareData);

  // The log form leaves <, > and & as they are.
  std::string fast = JSON(FullShareData(), JSONForm::kFast);
  // Only the two members with special characters are searched for, because the other text is the
  // same in both forms.
  EXPECT_NE(fast.find(R"("title":"<b>Win</b>")"), std::string::npos) << fast;
  EXPECT_NE(fast.find(R"("url":"https://d.example.com/l?a=1&b=2")"), std::string::npos) << fast;
  std::string logged;  // as the logger renders it under "result"
  // The logger has to produce the same bytes as the fast form, so log lines and kFast cannot drift
  // apart.
  log::AppendValue(logged, FullShareData());
  EXPECT_EQ(logged, fast);
}

TEST(RecordJSON, Envelopes) {
  // with_share keeps only a pointer to this record, so the record has to outlive it.
  RespShareData share = FullShareData();
  ResponseShareData with_share{0, "ok", &share};
  ResponseLimit with_limit{0, "ok", FullLimitInfo()};
  // The data is present although all its values are zero. That must still write a "data" key,
  // unlike the empty optional in the refused case.
  ResponseReport report_zero{0, "ok", LimitInfo{}};
  struct Case {
    std::string label;
    std::string got;
    std::string want;
  };
  // Bodies are rendered while the table is built, so each row holds two plain strings. Where data
  // is present, the expected text is spliced from the record's own JSON, which ties the envelope
  // to the record format. The last row shows a Data string going in as raw JSON, without quotes.
  const Case cases[] = {
      {"limit without data", ReplyBody(ResponseLimit{100001, "the merchant not found", {}}),
       R"({"status":100001,"msg":"the merchant not found"})"},
      {"limit with data", ReplyBody(with_limit),
       R"({"status":0,"msg":"ok","data":)" + JSON(FullLimitInfo()) + "}"},
      {"share without data", ReplyBody(ResponseShareData{100000, "a <b> & c", nullptr}),
       R"({"status":100000,"msg":"a \u003cb\u003e \u0026 c"})"},
      {"share with data", ReplyBody(with_share),
       R"({"status":0,"msg":"ok","data":)" + kFullShareData + "}"},
      {"report refused", ReplyBody(ResponseReport{2000001, "refused", {}}),
       R"({"status":2000001,"msg":"refused"})"},
      {"report with zero data", ReplyBody(report_zero),
       R"({"status":0,"msg":"ok","data":)" + kZeroLimitInfo + "}"},
      {"all zero envelope keeps status and msg", ReplyBody(ResponseReport{}),
       R"({"status":0,"msg":""})"},
      {"signature refusal", ReplyBody(ResponseCommonStatus{401, "unauthorized request", ""}),
       R"({"status":401,"msg":"unauthorized request"})"},
      {"fission success", ReplyBody(ResponseCommonStatus{}), R"({"status":0,"msg":""})"},
      {"common status with a data value", ReplyBody(ResponseCommonStatus{1, "m", "[1,2]"}),
       R"({"status":1,"msg":"m","data":[1,2]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

TEST(RecordJSON, ReqShareData) {
  ReqShareData v;
  // The value must not show up in the JSON below: wxid has no key in this record's output.
  v.set_wxid("secret-wx");
  // Only the keys that are written even when empty remain. Optional ones such as force_type and
  // region are missing.
  EXPECT_EQ(JSON(v),
            R"({"app_type":"","func":"","app_id":"","channel_id":"","platform":0,"regdate":"",)"
            R"("level":0,"gameid":0,"roomid":0,"transmitargs":""})");
  v.AppType = "minigame";
  v.Func = "f";
  v.AppID = "a1";
  v.ChannelID = "c1";
  v.ForceType = "ad";
  v.Platform = 4;
  v.Region = 440305;
  v.GameRound = 3;
  v.Device = "dev";
  v.RechargeLevel = 2;
  v.Custom = "<c>";
  v.ForceMethod = 8;
  v.PlayerLevel = 9;
  v.ClientIP = "10.0.0.1";
  v.Regdate = "2024-01-02";
  v.Level = 5;
  v.Gameid = 6;
  v.Roomid = 7;
  v.Transmitargs = "t";
  // With every member set, the optional keys appear in their fixed places among the others, for
  // example force_type between channel_id and platform.
  EXPECT_EQ(JSON(v),
            R"({"app_type":"minigame","func":"f","app_id":"a1","channel_id":"c1",)"
            R"("force_type":"ad","platform":4,"region":440305,"game_round":3,"device":"dev",)"
            R"("recharge_level":2,"custom":"\u003cc\u003e","force_method":8,"player_level":9,)"
            R"("client_ip":"10.0.0.1","regdate":"2024-01-02","level":5,"gameid":6,"roomid":7,)"
            R"("transmitargs":"t"})");
}

TEST(Reset, ClearsEveryMember) {
  {
    RespShareData v = FullShareData();
    RespShareData& r = v.Reset();
    // Reset returns the object itself, not a copy, so a call can be chained.
    EXPECT_EQ(&r, &v);
    EXPECT_EQ(JSON(v), kZeroShareData);  // all 24 members are written
  }
  {
    ReqShareData v;
    v.AppType = v.Func = v.AppID = v.ChannelID = v.ForceType = v.Device = v.Custom = "x";
    v.ClientIP = v.Regdate = v.Transmitargs = "x";
    v.Platform = v.Region = v.GameRound = v.RechargeLevel = v.ForceMethod = 1;
    v.PlayerLevel = v.Level = v.Gameid = v.Roomid = 1;
    v.set_wxid("wx");
    EXPECT_EQ(&v.Reset(), &v);
    // Both sides are rendered the same way, so an optional key that shows up on the left means a
    // member was not cleared.
    EXPECT_EQ(JSON(v), JSON(ReqShareData{}));
    // Checked separately because the JSON comparison cannot see wxid.
    EXPECT_EQ(v.wxid(), "");
  }
  RespShareData share = FullShareData();
  {
    ResponseShareData v{5, "m", &share};
    EXPECT_EQ(&v.Reset(), &v);
    EXPECT_EQ(v.Status, 0);
    EXPECT_EQ(v.Msg, "");
    EXPECT_EQ(v.Data, nullptr);
    EXPECT_EQ(JSON(share), kFullShareData);  // the data record is not the envelope's
  }
  {
    ResponseLimit v{5, "m", FullLimitInfo()};
    EXPECT_EQ(&v.Reset(), &v);
    // An empty optional removes the "data" key; data that was merely zeroed would still be
    // written.
    EXPECT_EQ(ReplyBody(v), R"({"status":0,"msg":""})");
    EXPECT_FALSE(v.Data.has_value());
  }
  {
    ResponseReport v{5, "m", FullLimitInfo()};
    EXPECT_EQ(&v.Reset(), &v);
    EXPECT_EQ(ReplyBody(v), R"({"status":0,"msg":""})");
    EXPECT_FALSE(v.Data.has_value());
  }
}

}  // namespace
}  // namespace sharesrv::api
