/*
 * Checks the conversions by comparing whole results, not single members. ArgFission messages are
 * flattened into a name-to-text map through reflection and compared with a full expected map,
 * while LimitInfo results are rendered to standard JSON and compared as text. A field that is
 * added, dropped or swapped therefore shows up as a difference.
 */
#include "api/pb_convert.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace sharesrv::api {
namespace {

using google::protobuf::FieldDescriptor;

// Every field of the message as text, by name, read through reflection so a
// field the conversion forgets cannot go unchecked.
std::map<std::string, std::string> Fields(const pb::ArgFission& a) {
  // std::map gives the result a fixed order by name, so it can be compared directly with the
  // expected maps below.
  std::map<std::string, std::string> out;
  const auto* d = a.GetDescriptor();
  const auto* r = a.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Anything that is not a string is read as int32, and protobuf aborts when GetInt32 meets
    // another type. A message field of a new kind needs its own branch here.
    out[f->name()] = f->cpp_type() == FieldDescriptor::CPPTYPE_STRING
                         ? r->GetString(a, f)
                         : std::to_string(r->GetInt32(a, f));
  }
  return out;
}

// Expected text of each field for a request with nothing set. Converted numbers and plain int32
// members both read "0" here, while copied texts, header values and statistics are empty. A field
// added to the message must be added here too, or the comparisons fail.
const std::map<std::string, std::string> kZero = {
    {"openid", ""},      {"mch_id", ""},      {"req_id", ""},        {"userprop", "0"},
    {"source", ""},      {"userid", "0"},     {"fromuserid", "0"},   {"gcount", "0"},
    {"vvalue", "0"},     {"fromopenid", ""},  {"fromuserprop", "0"}, {"fromusersource", ""},
    {"fromgcount", "0"}, {"fromvvalue", "0"}, {"fromappid", ""},     {"fromchannelid", ""},
    {"region", "0"},     {"gameid", "0"},     {"roomid", "0"},       {"fromsharetime", "0"},
    {"func", ""},        {"devicecode", ""},  {"material", ""},      {"materialid", "0"},
    {"action", ""},      {"level", ""},       {"isnew", ""},         {"time", ""},
    {"bought", ""},      {"apptype", ""},     {"type", ""},          {"result", ""},
    {"appid", ""},       {"channelid", ""},   {"wxopenid", ""},      {"unionid", ""},
    {"fromunionid", ""}, {"uselimit", "0"},   {"method", "0"},       {"product_id", "0"},
    {"platformid", "0"},
};

TEST(ToArgFission, FieldByField) {
  // The values differ from one another, so two swapped fields cannot cancel out. The last two rows
  // carry header and statistics names in the body to show that they do not reach the message.
  const std::string body = R"({
    "appid":"app1","channelid":"ch1","product_id":41,"userprop":5,"source":"buy-x",
    "userid":4294967297,"fromuserid":-7,"gcount":9,"vvalue":10,"fromopenid":"fo",
    "fromuserprop":12,"fromusersource":"fs","fromgcount":14,"fromvvalue":15,
    "fromappid":"fa","fromchannelid":"fc","region":440305,"gameid":19,"roomid":20,
    "fromsharetime":1700000000123,"func":"shake","devicecode":"dc","material":"friend",
    "materialid":24,"apptype":"minigame","wxopenid":"wo","unionid":"un","fromunionid":"fu",
    "uselimit":39,"method":40,"platformid":42,
    "openid":"body-open","mch_id":"body-mch","req_id":"body-req","action":"a","level":"1",
    "isnew":"1","time":"t","bought":"1","type":"x","result":"r"})";
  ReqFission req;
  // A false result means the body was bound. The ASSERT form ends the test on failure, since
  // comparing a half-filled request would only add noise.
  ASSERT_FALSE(BindReqFission(body, req));
  pb::ArgFission a = ToArgFission(req, {.openid = "o1", .mch_id = "m1", .req_id = "r1"});

  // Starts from the zero map and overwrites only what the body and headers set, so whatever is not
  // listed below must keep its zero text.
  std::map<std::string, std::string> want = kZero;
  for (auto [k, v] : std::map<std::string, std::string>{
           // from the headers, never from the body
           {"openid", "o1"},
           {"mch_id", "m1"},
           {"req_id", "r1"},
           // texts copied
           {"wxopenid", "wo"},
           {"source", "buy-x"},
           {"fromopenid", "fo"},
           {"fromusersource", "fs"},
           {"appid", "app1"},
           {"channelid", "ch1"},
           {"fromappid", "fa"},
           {"fromchannelid", "fc"},
           {"apptype", "minigame"},
           {"func", "shake"},
           {"devicecode", "dc"},
           {"material", "friend"},
           {"unionid", "un"},
           {"fromunionid", "fu"},
           // numbers as decimal text; beyond 32 bits and negative kept whole
           {"userprop", "5"},
           {"userid", "4294967297"},
           {"fromuserid", "-7"},
           {"gcount", "9"},
           {"vvalue", "10"},
           {"fromuserprop", "12"},
           {"fromgcount", "14"},
           {"fromvvalue", "15"},
           {"region", "440305"},
           {"gameid", "19"},
           {"roomid", "20"},
           {"fromsharetime", "1700000000123"},
           {"materialid", "24"},
           // numbers copied
           {"uselimit", "39"},
           {"method", "40"},
           {"product_id", "41"},
           {"platformid", "42"}}) {
    // operator[] would quietly insert a misspelt name; this check stops first and prints the name.
    ASSERT_TRUE(want.contains(k)) << k;
    want[k] = v;
  }
  EXPECT_EQ(Fields(a), want);  // the seven statistics fields stay empty
}

TEST(ToArgFission, MissingNumbersBecomeZeroText) {
  ReqFission req;
  ASSERT_FALSE(BindReqFission(R"({"appid":"a"})", req));
  // Empty header views become empty strings, which matches the zero map.
  pb::ArgFission a = ToArgFission(req, {});
  std::map<std::string, std::string> want = kZero;
  want["appid"] = "a";
  EXPECT_EQ(Fields(a), want);
  // The map shows a string "0" and an int32 0 alike, so this line confirms that the member itself
  // holds text.
  EXPECT_EQ(a.userid(), "0");
}

// Rendering to text lets one comparison cover the values, the key order, and whether a key is null
// or left out.
std::string JSON(const LimitInfo& v) {
  std::string out;
  AppendJSON(out, v, JSONForm::kStandard);
  return out;
}

TEST(LimitInfoFrom, LimitReply) {
  pb::LimitInfo r;
  r.set_shared(1);
  r.set_shared_award(2);
  r.set_ad(3);
  r.set_ad_award(4);
  r.set_ad_show_limit(5);
  r.set_share_show_limit(6);
  r.set_fission_user_share_count(7);
  r.set_times(8);  // not part of the limit reply's data
  for (auto [tag, items] :
       std::map<std::string, std::vector<int32_t>>{{"shake", {3, 5, 0}}, {"money", {1, 2, 0}}}) {
    // mutable_fsc()[tag] creates the entry when its first item is added, so a tag with an empty
    // list would not be added by this loop.
    for (int32_t i : items) (*r.mutable_fsc())[tag].add_item(i);
  }
  // The value 8 set as times must not appear: use_limit stays 0. The tags come out sorted, money
  // before shake.
  EXPECT_EQ(JSON(LimitInfoFromLimit(r)),
            R"({"share_limit":1,"share_a_limit":2,"ad_limit":3,"ad_a_limit":4,"ad_show_all":5,)"
            R"("share_show_all":6,"fusc":7,"use_limit":0,"awards":null,)"
            R"("fs_limit":{"money":{"item":[1,2,0]},"shake":{"item":[3,5,0]}}})");
  // An empty message has no tags, so fs_limit is missing altogether rather than written as {}.
  EXPECT_EQ(JSON(LimitInfoFromLimit(pb::LimitInfo{})),
            R"({"share_limit":0,"share_a_limit":0,"ad_limit":0,"ad_a_limit":0,"ad_show_all":0,)"
            R"("share_show_all":0,"fusc":0,"use_limit":0,"awards":null})");
}

TEST(LimitInfoFrom, ReportReply) {
  pb::ReplyReport r;
  r.set_shared(1);
  r.set_shared_award(2);
  r.set_ad(3);
  r.set_ad_award(4);
  r.set_ad_show_limit(5);     // not filled in the report reply
  r.set_share_show_limit(6);  // not filled in the report reply
  r.set_fission_user_share_count(7);
  r.set_times(8);
  r.set_status(0);
  r.set_msg("ok");
  // No props have been added yet, so awards is null. Here times does arrive, as use_limit 8, while
  // the show limits 5 and 6 are dropped. The status and msg set above do not appear either, since
  // they are not part of LimitInfo.
  EXPECT_EQ(JSON(LimitInfoFromReport(r)),
            R"({"share_limit":1,"share_a_limit":2,"ad_limit":3,"ad_a_limit":4,"ad_show_all":0,)"
            R"("share_show_all":0,"fusc":7,"use_limit":8,"awards":null})");
  (*r.mutable_prop())["20"] = 3;
  (*r.mutable_prop())["1001"] = 5000000000;
  // The same message now has props. Keys sort as text, so "1001" comes before "20", and 5000000000
  // shows that amounts are kept beyond 32 bits.
  EXPECT_EQ(JSON(LimitInfoFromReport(r)),
            R"({"share_limit":1,"share_a_limit":2,"ad_limit":3,"ad_a_limit":4,"ad_show_all":0,)"
            R"("share_show_all":0,"fusc":7,"use_limit":8,"awards":{"1001":5000000000,"20":3}})");
}

}  // namespace
}  // namespace sharesrv::api
