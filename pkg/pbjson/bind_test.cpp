/*
 * Tests of JSON binding, mostly as tables of a body and its expected outcome. The report cases
 * start from a message that already holds two values and compare the whole message afterwards in
 * its fast JSON form, so they show what a body left alone as well as what it set. Later tests pin
 * error texts, repair of broken UTF-8, numeric limits and the merge, replace and add rules. The
 * last one feeds the writer's output back through the binder, so these tests depend on the writer
 * too.
 */
#include <gtest/gtest.h>

#include "api/pb/api.pb.h"
#include "api/pb/mch.pb.h"
#include "pbtest/kinds.pb.h"
#include "pkg/pbjson/json.h"

namespace sharesrv::pbjson {
namespace {

// Binds a body into a report that already holds platform 7 and custom "keep".
struct Report {
  pb::ArgReport msg;
  errors::Error err;
  // Both fields are set before the body is bound, so 7 and "keep" in an expected result mean that
  // the body did not touch them.
  explicit Report(std::string_view body) {
    msg.set_platform(7);
    msg.set_custom("keep");
    err = Unmarshal(body, msg);
  }
};

// An error and a partial update can go together, which is why success and the resulting message
// are checked separately.
TEST(BindJSON, ReportBodies) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;  // fast JSON of the message afterwards
  };
  // The expected text follows the order of the message's fields and not that of the body, and a
  // field bound to zero disappears from it: {"platform":0,"custom":""} gives {}.
  const Case cases[] = {
      {R"({"mch_id":"m1","vipvalue":3,"result":-1})", true,
       R"({"mch_id":"m1","result":-1,"platform":7,"custom":"keep","vipvalue":3})"},
      // Letter case: exact name first, else case-folded.
      {R"({"MCH_ID":"m2"})", true, R"({"mch_id":"m2","platform":7,"custom":"keep"})"},
      {R"({"MCH_ID":"x","mch_id":"exact"})", true,
       R"({"mch_id":"exact","platform":7,"custom":"keep"})"},
      // Unknown keys, and names of the protobuf JSON mapping, are ignored.
      {R"({"mchId":"m3","nope":{"a":[1,2]},"xx":null})", true, R"({"platform":7,"custom":"keep"})"},
      // null leaves the field as it was.
      {R"({"platform":null,"custom":null})", true, R"({"platform":7,"custom":"keep"})"},
      // Zero values bind as zero.
      {R"({"platform":0,"custom":""})", true, "{}"},
      {R"({"platform":-0})", true, R"({"custom":"keep"})"},
      {"null", true, R"({"platform":7,"custom":"keep"})"},
      {" {} ", true, R"({"platform":7,"custom":"keep"})"},
      // A later key for the same field wins.
      {R"({"func":"a","FUNC":"b"})", true, R"({"platform":7,"func":"b","custom":"keep"})"},
      {R"({"func":"a","func":"b"})", true, R"({"platform":7,"func":"b","custom":"keep"})"},
      // Wrong kinds fail; the offending field stays, the others still bind.
      {R"({"vipvalue":"3","mch_id":"m4"})", false,
       R"({"mch_id":"m4","platform":7,"custom":"keep"})"},
      {R"({"result":"1"})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"platform":1.0})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"platform":1e2})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"platform":2147483648})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"platform":-2147483649})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"platform":true})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"platform":[1]})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"custom":{}})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"custom":5})", false, R"({"platform":7,"custom":"keep"})"},
      {"[]", false, R"({"platform":7,"custom":"keep"})"},
      {R"("text")", false, R"({"platform":7,"custom":"keep"})"},
      // Malformed JSON touches nothing.
      {R"({"mch_id":"m5","platform":1,})", false, R"({"platform":7,"custom":"keep"})"},
      {R"({"mch_id":"m5"} x)", false, R"({"platform":7,"custom":"keep"})"},
      {"", false, R"({"platform":7,"custom":"keep"})"},
  };
  for (const auto& c : cases) {
    Report r(c.body);
    // An error object tests true when something failed, so it is negated to compare with `ok`.
    EXPECT_EQ(!r.err, c.ok) << c.body << " -> " << r.err.Text();
    EXPECT_EQ(MarshalFast(r.msg), c.want) << c.body;
  }
}

// The share route binds its body into ArgShare without required keys; the
// operation itself refuses a missing app_type.
TEST(BindJSON, ShareBodyWithoutAppTypeBinds) {
  pb::ArgShare s;
  // ASSERT_FALSE on the returned error means that the binding must succeed.
  ASSERT_FALSE(Unmarshal(R"({"func":"settle","platform":4,"transmitargs":"t"})", s));
  EXPECT_EQ(s.app_type(), "");
  EXPECT_EQ(MarshalFast(s), R"({"func":"settle","platform":4,"transmitargs":"t"})");
}

TEST(BindJSON, ErrorNamesFieldAndType) {
  // Two values are wrong here. Members bind in document order, so the string in vipvalue is met
  // before the fraction in result.
  Report r(R"({"mch_id":"m","vipvalue":"3","result":1.5})");
  ASSERT_TRUE(r.err);
  // The first error is reported.
  EXPECT_EQ(r.err.Text(),
            "json: cannot unmarshal string into field ArgReport.vipvalue of type int32");

  pb::ArgShare s;
  // A number is quoted in the error as it was written, whereas the string error above names just
  // the kind.
  auto err = Unmarshal(R"({"level":1.5})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal number 1.5 into field ArgShare.level of type int32");
}

// Covers broken text from two sources: raw bytes that are not UTF-8, and an escape for half of a
// surrogate pair.
TEST(BindJSON, InvalidUTF8IsReplaced) {
  pb::ArgShare s;
  std::string body =
      "{\"custom\":\"a\xff\xfe"
      "b\",\"wxid\":\"\\ud800x\"}";
  ASSERT_FALSE(Unmarshal(body, s));
  // The two bad bytes give two replacement characters, one each, and the text around them stays.
  EXPECT_EQ(s.custom(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(s.wxid(), "\xEF\xBF\xBDx");
}

// Checks acceptance alone, with values on either side of each type's limit; stored values are
// covered by the next test.
TEST(BindJSON, Ranges) {
  struct Case {
    std::string body;
    bool ok;
  };
  // 1e-400 is accepted although it is too small for a double, while 1e400 is refused as too large.
  // "AP8" fails because its base64 padding is absent. Map keys follow the range of their type:
  // 2147483648 is one too many for an int32 key.
  const Case cases[] = {
      {R"({"f_int32":-2147483648})", true},
      {R"({"f_uint32":4294967295})", true},
      {R"({"f_uint32":4294967296})", false},
      {R"({"f_uint32":-1})", false},
      {R"({"f_int64":9223372036854775807})", true},
      {R"({"f_int64":9223372036854775808})", false},
      {R"({"f_uint64":18446744073709551615})", true},
      {R"({"f_uint64":18446744073709551616})", false},
      {R"({"f_sint32":-5,"f_fixed32":5,"f_sfixed64":-9})", true},
      {R"({"f_double":1.5e300})", true},
      {R"({"f_double":1e400})", false},
      {R"({"f_double":1e-400})", true},
      {R"({"f_float":3.4e38})", true},
      {R"({"f_float":3.5e38})", false},
      {R"({"f_double":"1"})", false},
      {R"({"f_bool":true})", true},
      {R"({"f_bool":1})", false},
      {R"({"f_enum":2})", true},
      {R"({"f_enum":7})", true},  // open enum: unknown numbers are kept
      {R"({"f_enum":"BLUE"})", false},
      {R"({"f_bytes":"AP8Q"})", true},
      {R"({"f_bytes":"AP8"})", false},
      {R"({"f_inner":{"n":1}})", true},
      {R"({"f_inner":"x"})", false},
      {R"({"r_int64":[1,2]})", true},
      {R"({"r_int64":1})", false},
      {R"({"r_int64":[1,"2"]})", false},
      {R"({"m_int":{"12":"a"}})", true},
      {R"({"m_int":{"x":"a"}})", false},
      {R"({"m_int":{"2147483648":"a"}})", false},
      {R"({"m_bool":{"true":1}})", true},
      {R"({"m_bool":{"yes":1}})", false},
      {R"({"m_string":[]})", false},
  };
  for (const auto& c : cases) {
    // A new message per case, so no case sees what another one bound.
    pbtest::Kinds k;
    auto err = Unmarshal(c.body, k);
    EXPECT_EQ(!err, c.ok) << c.body << " -> " << err.Text();
  }
}

TEST(BindJSON, Values) {
  // The preset values tell the rules apart: "old" must go, "keep" must stay, "over" must change
  // and the inner name must survive.
  pbtest::Kinds k;
  k.add_r_string("old");
  (*k.mutable_m_string())["keep"] = "1";
  (*k.mutable_m_string())["over"] = "1";
  k.mutable_f_inner()->set_name("kept");
  // The body sets n but not name in f_inner, and puts a null into a string list, a message list
  // and a map to show what each makes of it.
  ASSERT_FALSE(Unmarshal(R"({
    "f_int64": -9223372036854775808, "f_uint64": 18446744073709551615,
    "f_double": -0.5, "f_float": 0.25, "f_bool": true, "f_bytes": "YWI=",
    "f_enum": 1, "f_inner": {"n": 3},
    "r_string": ["x", null, "y"], "r_inner": [{"name": "a"}, null],
    "m_string": {"over": "2", "new": "3", "nul": null},
    "m_inner": {"k": {"n": 4}},
    "m_enum": {"18446744073709551615": 2}
  })",
                         k));
  EXPECT_EQ(k.f_int64(), INT64_MIN);
  EXPECT_EQ(k.f_uint64(), UINT64_MAX);
  EXPECT_EQ(k.f_double(), -0.5);
  EXPECT_EQ(k.f_float(), 0.25f);
  EXPECT_TRUE(k.f_bool());
  EXPECT_EQ(k.f_bytes(), "ab");
  EXPECT_EQ(k.f_enum(), pbtest::GREEN);
  // A message field merges; a list is replaced; a map gains entries.
  EXPECT_EQ(k.f_inner().name(), "kept");
  EXPECT_EQ(k.f_inner().n(), 3);
  // Three elements: the old one is gone and the null holds its place as an empty string.
  ASSERT_EQ(k.r_string_size(), 3);
  EXPECT_EQ(k.r_string(0), "x");
  EXPECT_EQ(k.r_string(1), "");
  EXPECT_EQ(k.r_string(2), "y");
  ASSERT_EQ(k.r_inner_size(), 2);
  EXPECT_EQ(k.r_inner(0).name(), "a");
  // The four are keep and over from before, plus new and nul from the body.
  EXPECT_EQ(k.m_string().size(), 4u);
  EXPECT_EQ(k.m_string().at("keep"), "1");
  EXPECT_EQ(k.m_string().at("over"), "2");
  EXPECT_EQ(k.m_string().at("new"), "3");
  EXPECT_EQ(k.m_string().at("nul"), "");
  EXPECT_EQ(k.m_inner().at("k").n(), 4);
  // The key travels as quoted text but is read as an unsigned 64-bit number, so even the largest
  // one arrives exactly.
  EXPECT_EQ(k.m_enum().at(UINT64_MAX), pbtest::BLUE);

  // The JSON writer reads the bound map without duplicate keys.
  EXPECT_EQ(Marshal(k).find("\"over\":\"1\""), std::string::npos);
}

// The map has a single entry, so the byte comparison at the end cannot be upset by map order.
TEST(BindJSON, RoundTrip) {
  pb::LimitInfo li;
  li.set_times(3);
  auto& it = (*li.mutable_fsc())["daily"];
  it.add_item(1);
  it.add_item(2);
  // A zero inside a list must be written and read back, or the list would come back with two
  // items.
  it.add_item(0);
  pb::LimitInfo back;
  ASSERT_FALSE(Unmarshal(Marshal(li), back));
  EXPECT_EQ(back.SerializeAsString(), li.SerializeAsString());
}

}  // namespace
}  // namespace sharesrv::pbjson
