/*
 * Checks the fission table in both directions: a record to exact JSON text, and a body to a
 * record. kFullBody and FullFission hold the same values, one as text and one set member by
 * member, so a key tied to the wrong member makes the two disagree. Records are compared through
 * JSON(), which turns any difference in a member into a difference in text.
 */
#include "api/fission.h"

#include <gtest/gtest.h>

#include <string>

namespace sharesrv::api {
namespace {

// Each of the 31 keys is present with a value of its own, so two swapped members cannot pass
// unseen. The userid 4294967297 is 2^32 + 1 and would come out as 1 if it were cut to 32 bits.
const std::string kFullBody = R"({
  "appid":"app1","channelid":"ch1","product_id":41,"userprop":5,"source":"buy-x",
  "userid":4294967297,"fromuserid":-7,"gcount":9,"vvalue":10,"fromopenid":"fo",
  "fromuserprop":12,"fromusersource":"fs","fromgcount":14,"fromvvalue":15,
  "fromappid":"fa","fromchannelid":"fc","region":440305,"gameid":19,"roomid":20,
  "fromsharetime":1700000000123,"func":"shake","devicecode":"dc","material":"friend",
  "materialid":24,"apptype":"minigame","wxopenid":"wo","unionid":"un","fromunionid":"fu",
  "uselimit":39,"method":40,"platformid":42})";

// Assigns by member name without using the field table, which makes it an independent reference.
// Change it together with kFullBody.
ReqFission FullFission() {
  ReqFission r;
  r.Appid = "app1";
  r.Channelid = "ch1";
  r.ProductId = 41;
  r.Userprop = 5;
  r.Source = "buy-x";
  r.Userid = 4294967297;
  r.Fromuserid = -7;
  r.Gcount = 9;
  r.Vvalue = 10;
  r.Fromopenid = "fo";
  r.Fromuserprop = 12;
  r.Fromusersource = "fs";
  r.Fromgcount = 14;
  r.Fromvvalue = 15;
  r.Fromappid = "fa";
  r.Fromchannelid = "fc";
  r.Region = 440305;
  r.Gameid = 19;
  r.Roomid = 20;
  r.Fromsharetime = 1700000000123;
  r.Func = "shake";
  r.Devicecode = "dc";
  r.Material = "friend";
  r.Materialid = 24;
  r.Apptype = "minigame";
  r.Wxopenid = "wo";
  r.Unionid = "un";
  r.Fromunionid = "fu";
  r.Uselimit = 39;
  r.Method = 40;
  r.Platformid = 42;
  return r;
}

// Stands in for an equality operator, which ReqFission lacks. An omitted key can only mean zero or
// empty, so leaving it out hides no difference.
std::string JSON(const ReqFission& r) {
  std::string out;
  AppendJSON(out, r, JSONForm::kStandard);
  return out;
}

TEST(ReqFissionJSON, Forms) {
  // A blank record shows just the keys that are written without the omission rule.
  EXPECT_EQ(JSON(ReqFission{}),
            R"({"appid":"","channelid":"","product_id":0,"wxopenid":"","unionid":"",)"
            R"("fromunionid":"","uselimit":0,"method":0,"platformid":0})");
  EXPECT_EQ(JSON(FullFission()),
            R"({"appid":"app1","channelid":"ch1","product_id":41,"userprop":5,"source":"buy-x",)"
            R"("userid":4294967297,"fromuserid":-7,"gcount":9,"vvalue":10,"fromopenid":"fo",)"
            R"("fromuserprop":12,"fromusersource":"fs","fromgcount":14,"fromvvalue":15,)"
            R"("fromappid":"fa","fromchannelid":"fc","region":440305,"gameid":19,"roomid":20,)"
            R"("fromsharetime":1700000000123,"func":"shake","devicecode":"dc",)"
            R"("material":"friend","materialid":24,"apptype":"minigame","wxopenid":"wo",)"
            R"("unionid":"un","fromunionid":"fu","uselimit":39,"method":40,"platformid":42})");
}

TEST(BindReqFission, EveryKey) {
  ReqFission r;
  ASSERT_FALSE(BindReqFission(kFullBody, r));
  EXPECT_EQ(JSON(r), JSON(FullFission()));
  // Binding what the writer wrote gives the record back.
  ReqFission again;
  // A new record is bound here, because values left in r could cover up a key that failed to bind.
  ASSERT_FALSE(BindReqFission(JSON(FullFission()), again));
  EXPECT_EQ(JSON(again), JSON(FullFission()));
}

TEST(BindReqFission, KeysAndNulls) {
  ReqFission r;
  // The userid nested in "extra" must not reach the record: only top-level members are matched, so
  // Userid stays 12. The null func leaves the default empty text.
  ASSERT_FALSE(BindReqFission(
      R"({"USERID":12,"FromOpenId":"x","Product_ID":3,"extra":{"userid":1},"func":null})", r));
  EXPECT_EQ(r.Userid, 12);
  EXPECT_EQ(r.Fromopenid, "x");
  EXPECT_EQ(r.ProductId, 3);
  EXPECT_EQ(r.Func, "");
  EXPECT_EQ(r.Fromuserid, 0);  // absent
}

TEST(BindReqFission, Failures) {
  struct Case {
    std::string label;
    std::string body;
    std::string err;
  };
  // Each err is a part of the expected message. An integer must be written without fraction or
  // exponent, so even 1.0 and 4e5 fail. The two range cases are one above the largest int32 and
  // int64.
  const Case cases[] = {
      {"userid as a string", R"({"userid":"123"})", "field userid of type int64"},
      {"fraction", R"({"gcount":1.5})", "field gcount"},
      {"integral fraction", R"({"gcount":1.0})", "field gcount"},
      {"exponent", R"({"region":4e5})", "field region"},
      {"int32 member beyond 32 bits", R"({"product_id":2147483648})", "field product_id"},
      {"int64 member beyond 64 bits", R"({"fromsharetime":9223372036854775808})",
       "field fromsharetime"},
      {"number for a text", R"({"appid":12})", "field appid of type string"},
      {"bool", R"({"method":false})", "field method"},
      {"array", R"({"unionid":["a"]})", "field unionid"},
      {"object", R"({"platformid":{}})", "field platformid"},
      {"malformed", R"({"appid":"a")", "json: unexpected end"},
      {"empty", "", "json: unexpected end"},
      {"not an object", "[]", "into value of type record"},
  };
  for (const auto& c : cases) {
    ReqFission r;
    errors::Error err = BindReqFission(c.body, r);
    ASSERT_TRUE(err) << c.label;
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << c.label << ": " << err.Text();
  }

  // A mistyped member does not stop the others; malformed JSON sets nothing.
  ReqFission r;
  // The text "1" for userid gives the error, while appid before it and gcount after it are still
  // stored.
  EXPECT_TRUE(BindReqFission(R"({"appid":"a","userid":"1","gcount":3})", r));
  EXPECT_EQ(r.Appid, "a");
  EXPECT_EQ(r.Userid, 0);
  EXPECT_EQ(r.Gcount, 3);
  ReqFission untouched;
  // The trailing comma and missing brace make the parse fail before any member is assigned, so
  // even the well-formed appid is not stored.
  EXPECT_TRUE(BindReqFission(R"({"appid":"a","gcount":3,)", untouched));
  EXPECT_EQ(JSON(untouched), JSON(ReqFission{}));
}

}  // namespace
}  // namespace sharesrv::api
