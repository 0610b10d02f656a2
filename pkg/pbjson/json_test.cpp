/*
 * Tests of both JSON writers. Where the two styles should agree, a helper renders a message both
 * ways and compares them, so a single expected string covers both. The styles are tested apart
 * where they differ by design: HTML escaping, map order and the number of decimals. The log test
 * goes through the logging library's own entry point to show that a wrapped message comes out in
 * the fast form.
 */
#include "pkg/pbjson/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/pb/api.pb.h"
#include "api/pb/awards/awards.pb.h"
#include "api/pb/mch.pb.h"
#include "pbtest/kinds.pb.h"
#include "pkg/json/value.h"
#include "pkg/log/log.h"

namespace sharesrv::pbjson {
namespace {

// For messages whose two forms must match, so without HTML characters, maps of several keys or
// long fractions. EXPECT_EQ does not end the test, so a mismatch is reported and the standard form
// is still returned for the caller's own check.
std::string Both(const google::protobuf::Message& m) {
  std::string std_form = Marshal(m);
  std::string fast_form = MarshalFast(m);
  EXPECT_EQ(std_form, fast_form) << "forms differ where they should not";
  return std_form;
}

TEST(WriteJSON, ZeroValuesLeftOut) {
  EXPECT_EQ(Both(pb::ArgShare()), "{}");
  EXPECT_EQ(Both(pbtest::Kinds()), "{}");

  awpb::FuncAward award;
  award.set_func("tree");
  // Setting a zero explicitly must look the same as never setting it.
  award.set_limit_num(0);
  award.set_awards_type(0);
  EXPECT_EQ(Both(award), R"({"func":"tree"})");

  pb::MchInfo mch;
  mch.set_only_success(false);
  EXPECT_EQ(Both(mch), "{}");
  mch.set_only_success(true);
  EXPECT_EQ(Both(mch), R"({"only_success":true})");

  // Negative zero has a nonzero bit pattern, so a test of the bits alone would count it as set;
  // the writer has to compare by value.
  pbtest::Kinds neg_zero;
  neg_zero.set_f_double(-0.0);
  neg_zero.set_f_float(-0.0f);
  EXPECT_EQ(Both(neg_zero), "{}");
}

TEST(WriteJSON, UnknownFieldsNeverWritten) {
  pb::ArgReport r;
  r.set_openid("o");
  // Plants a varint with field number 3 among the unknown fields; the writer goes by the
  // descriptor's fields and so must not show it.
  r.GetReflection()->MutableUnknownFields(&r)->AddVarint(3, 7);
  EXPECT_EQ(Both(r), R"({"openid":"o"})");
}

TEST(WriteJSON, Shapes) {
  pb::Items items;
  items.add_item(3);
  items.add_item(5);
  // Zero is left out as a field but kept as a list element, where dropping it would shift or
  // shorten the list.
  items.add_item(0);
  EXPECT_EQ(Both(items), R"({"item":[3,5,0]})");

  // Capital letters in a declared field name are carried over as they are.
  pb::AppItem app;
  app.set_app("wx1");
  app.set_name("Game");
  EXPECT_EQ(Both(app), R"({"App":"wx1","Name":"Game"})");

  pb::ArgChannelList ch;
  ch.set_mch_id("m1");
  ch.set_type(pb::APP);
  EXPECT_EQ(Both(ch), R"({"mch_id":"m1","type":1})");
  // A number put in by cast is written in the same way as a named enum value.
  ch.set_type(static_cast<pb::ChannelType>(5));
  EXPECT_EQ(Both(ch), R"({"mch_id":"m1","type":5})");

  awpb::ArgAward aw;
  aw.set_ts(1700000000123);
  aw.set_times(-2);
  EXPECT_EQ(Both(aw), R"({"times":-2,"ts":1700000000123})");

  pb::UserFriend uf;
  uf.set_uid(std::numeric_limits<uint64_t>::max());
  uf.add_friend_ids(9007199254740993ULL);  // beyond double precision, must stay exact
  EXPECT_EQ(Both(uf), R"({"uid":18446744073709551615,"friend_ids":[9007199254740993]})");

  awpb::RespFuncAwardInfo info;
  info.set_code(1);
  EXPECT_EQ(Both(info), R"({"code":1})");
  info.mutable_data();  // present but empty
  EXPECT_EQ(Both(info), R"({"code":1,"data":{}})");
  info.mutable_data()->set_remark("r");
  EXPECT_EQ(Both(info), R"({"code":1,"data":{"remark":"r"}})");

  pb::LimitInfo li;
  li.set_shared(2);
  auto& a = (*li.mutable_fsc())["a"];
  a.add_item(4);
  a.add_item(5);
  a.add_item(6);
  EXPECT_EQ(Both(li), R"({"shared":2,"fsc":{"a":{"item":[4,5,6]}}})");

  pbtest::Kinds k;
  // The length is given because the first byte is zero, at which a plain C string would end.
  k.set_f_bytes(std::string("\x00\xff\x10", 3));
  k.add_r_bytes("ab");
  k.add_r_enum(pbtest::BLUE);
  k.add_r_enum(pbtest::RED);
  k.add_r_inner()->set_n(1);
  k.add_r_inner();
  k.set_f_sint64(-5);
  k.set_f_fixed64(7);
  // Output follows the field order of the message and not the order of the calls above: f_sint64
  // was set near the end and is written first. The second r_inner element is empty but keeps its
  // place as {}.
  EXPECT_EQ(Both(k), R"({"f_sint64":-5,"f_fixed64":7,"f_bytes":"AP8Q","r_inner":[{"n":1},{}],)"
                     R"("r_enum":[2,0],"r_bytes":["YWI="]})");
}

TEST(WriteJSON, HTMLEscapingOnlyInStandard) {
  pb::ShareData sd;
  sd.set_url("https://x.cn/a?b=1&c=<2>");
  sd.set_text("line\u2028end");
  EXPECT_EQ(Marshal(sd),
            R"({"url":"https://x.cn/a?b=1\u0026c=\u003c2\u003e","text":"line\u2028end"})");
  EXPECT_EQ(MarshalFast(sd), "{\"url\":\"https://x.cn/a?b=1&c=<2>\",\"text\":\"line\u2028end\"}");
}

TEST(WriteJSON, InvalidUTF8Replaced) {
  pb::ArgShare s;
  // Split so that the b is not read as a further digit of the hex escape.
  s.set_custom(
      "a\xff"
      "b");
  EXPECT_EQ(Both(s),
            "{\"custom\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// Sorting goes by text and not by number, so "100" comes before "15" and "15" before "3".
TEST(WriteJSON, StandardSortsMapKeys) {
  pb::ReplyReport r;
  auto& prop = *r.mutable_prop();
  // Inserted out of order, so that sorted output has to come from the writer.
  for (const char* k : {"15", "3", "b<", "a", "100", "zz", "c"}) prop[k] = 1;
  EXPECT_EQ(Marshal(r), R"({"prop":{"100":1,"15":1,"3":1,"a":1,"b\u003c":1,"c":1,"zz":1}})");

  // The fast form holds the same entries in storage order.
  auto [v, err] = json::Parse(MarshalFast(r));
  // Storage order is not fixed, so the fast text is parsed and its keys are checked instead of
  // comparing strings.
  ASSERT_FALSE(err);
  const json::Value& obj = v.members.at(0).value;
  ASSERT_EQ(obj.members.size(), prop.size());
  for (const json::Member& m : obj.members) EXPECT_EQ(prop.count(m.key), 1u) << m.key;

  pbtest::Kinds k;
  (*k.mutable_m_int())[10] = "ten";
  (*k.mutable_m_int())[9] = "nine";
  (*k.mutable_m_int())[-1] = "minus";
  (*k.mutable_m_bool())[true] = 1;
  (*k.mutable_m_bool())[false] = 0;
  (*k.mutable_m_enum())[4] = pbtest::GREEN;
  // Keys sort by their text, as object keys do.
  EXPECT_EQ(Marshal(k),
            R"({"m_int":{"-1":"minus","10":"ten","9":"nine"},"m_bool":{"false":0,"true":1},)"
            R"("m_enum":{"4":1}})");
}

// The fast column rounds to six decimals: 1e-7 becomes 0, and 1.5e-6 scales to 1.5 and rounds up
// to 0.000002. Values too large to scale show the same text in both columns.
TEST(WriteJSON, Floats) {
  struct Case {
    double d;
    std::string standard, fast;
  };
  const Case cases[] = {
      {1.5, "1.5", "1.5"},
      {2, "2", "2"},
      {-2.25, "-2.25", "-2.25"},
      {0.1, "0.1", "0.1"},
      {3.14159265, "3.14159265", "3.141593"},
      {123456789, "123456789", "123456789"},
      {1e-7, "1e-7", "0"},
      {1.5e-6, "0.0000015", "0.000002"},
      {1e21, "1e+21", "1e+21"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      // Six decimals of these no longer fit in 64 bits.
      {1e14, "100000000000000", "100000000000000"},
      {-5e14, "-500000000000000", "-500000000000000"},
      {1.2e15, "1200000000000000", "1200000000000000"},
      {1e13 + 0.25, "10000000000000.25", "10000000000000.25"},
      {std::nan(""), "null", "null"},
      {-std::numeric_limits<double>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    pbtest::Kinds k;
    k.set_f_double(c.d);
    EXPECT_EQ(Marshal(k), R"({"f_double":)" + c.standard + "}") << c.d;
    EXPECT_EQ(MarshalFast(k), R"({"f_double":)" + c.fast + "}") << c.d;
  }
  pbtest::Kinds k;
  // Widened to double, 0.1f is about 0.10000000149, which the standard form would print in full.
  k.set_f_float(0.1f);  // shortest form of the float, not of its double widening
  EXPECT_EQ(Marshal(k), R"({"f_float":0.1})");
  EXPECT_EQ(MarshalFast(k), R"({"f_float":0.1})");
}

TEST(WriteJSON, NullMessage) {
  std::string out;
  AppendJSON(out, static_cast<const google::protobuf::Message*>(nullptr), Style::kStandard);
  EXPECT_EQ(out, "null");
}

TEST(LogHook, WritesFastJSON) {
  pb::ShareData sd;
  sd.set_url("a&b");
  sd.set_needreport(1);
  std::string out;
  // The unescaped & in the result shows that the fast style was used.
  log::AppendValue(out, AsJSON(sd));
  EXPECT_EQ(out, R"({"url":"a&b","needreport":1})");

  out.clear();
  log::AppendValue(out, AsJSON(static_cast<const pb::ShareData*>(nullptr)));
  EXPECT_EQ(out, "null");
}

}  // namespace
}  // namespace sharesrv::pbjson
