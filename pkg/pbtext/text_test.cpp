/*
 * Pins the exact text form by building messages and comparing whole strings, including the blank
 * after each field. Table cases cover field kinds, ordering and float formats; the remaining tests
 * cover unknown fields, null messages, enum names and the second round of quoting in the log hook.
 */
#include "pkg/pbtext/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/pb/api.pb.h"
#include "api/pb/awards/awards.pb.h"
#include "api/pb/mch.pb.h"
#include "pbtest/kinds.pb.h"
#include "pkg/log/log.h"

namespace sharesrv::pbtext {
namespace {

pb::Items MakeItems(std::initializer_list<int> v) {
  pb::Items it;
  for (int x : v) it.add_item(x);
  return it;
}

TEST(CompactText, Messages) {
  pb::LimitInfo fsc;
  (*fsc.mutable_fsc())["b"] = MakeItems({1, 2, 3});
  (*fsc.mutable_fsc())["a"] = MakeItems({4, 5, 6});

  pb::ArgShare utf8;
  utf8.set_custom("\xe4\xbd\xa0");

  pb::ArgShare escapes;
  // 0x7F and '~' (0x7E) sit on either side of the printable limit: the first becomes \177, the
  // second stays as it is.
  escapes.set_custom("q\"b\\n\nr\rt\t\x01\x7f~ ");

  pb::ArgReport order;  // set out of order, written by number
  order.set_vipvalue(2);
  order.set_openid("o");
  order.set_result(-1);

  awpb::RespFuncAwardInfo empty_data;
  // Calling the mutable accessor is enough to make the nested message present, so "data:<> " is
  // expected rather than nothing.
  empty_data.mutable_data();

  awpb::RespFuncAwardInfo with_data;
  with_data.set_code(1);
  with_data.mutable_data()->set_func("tree");
  // Setting zero leaves no trace: the expected text holds only func inside data.
  with_data.mutable_data()->set_limit_num(0);

  pb::ArgChannelList ch;
  ch.set_mch_id("m");
  ch.set_type(pb::APP);

  pb::ArgChannelList ch_unknown;
  // No name belongs to 5, so the number itself is expected.
  ch_unknown.set_type(static_cast<pb::ChannelType>(5));

  pb::AppList apps;
  apps.add_apps()->set_app("a");
  apps.add_apps();

  pb::MchInfo mch;
  mch.set_only_success(true);
  mch.set_id(-3);

  pb::UserFriend uf;
  // The largest uint64 would come out as -1 if it were formatted as signed.
  uf.set_uid(std::numeric_limits<uint64_t>::max());
  // Added as 2, then 1, and expected that way round: only map entries are sorted, lists keep their
  // order.
  uf.add_friend_ids(2);
  uf.add_friend_ids(1);
  (*uf.mutable_data())["z"] = 0;
  (*uf.mutable_data())[""] = -1;

  // The int keys 10, 9 and -1 must come out as -1, 9, 10; sorted as text, 10 would land before 9.
  pbtest::Kinds kinds;
  (*kinds.mutable_m_int())[10] = "ten";
  (*kinds.mutable_m_int())[9] = "";
  (*kinds.mutable_m_int())[-1] = "m";
  (*kinds.mutable_m_bool())[true] = 1;
  (*kinds.mutable_m_bool())[false] = 0;
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // The literal is split because \xff would take the following 'a' as another hex digit.
  kinds.set_f_bytes(
      std::string("\x00\xff"
                  "a",
                  3));
  kinds.set_f_enum(pbtest::BLUE);
  kinds.add_r_enum(pbtest::RED);
  kinds.add_r_enum(static_cast<pbtest::Color>(9));

  struct Case {
    const char* name;
    // Temporaries such as MakeItems(...) bind to this reference through brace initialization,
    // which extends their life to that of the `cases` array.
    const google::protobuf::Message& msg;
    std::string want;
  };
  const Case cases[] = {
      {"empty", pb::ArgShare(), ""},
      {"items", MakeItems({3, 5, 0}), "item:3 item:5 item:0 "},
      {"map order", fsc,
       R"(fsc:<key:"a" value:<item:4 item:5 item:6 > > fsc:<key:"b" value:<item:1 item:2 item:3 > > )"},
      {"utf8 as octal", utf8, R"(custom:"\344\275\240" )"},
      {"escapes", escapes, R"(custom:"q\"b\\n\nr\rt\t\001\177~ " )"},
      {"number order", order, R"(openid:"o" result:-1 vipvalue:2 )"},
      {"empty nested", empty_data, "data:<> "},
      {"nested", with_data, R"(code:1 data:<func:"tree" > )"},
      {"enum name", ch, R"(mch_id:"m" type:APP )"},
      {"enum number", ch_unknown, "type:5 "},
      {"repeated message", apps, R"(apps:<App:"a" > apps:<> )"},
      {"bool and negative", mch, "id:-3 only_success:true "},
      {"uint64 and zero map values", uf,
       R"(uid:18446744073709551615 friend_ids:2 friend_ids:1 data:<key:"" value:-1 > )"
       R"(data:<key:"z" value:0 > )"},
      {"kinds", kinds,
       R"(f_bytes:"\000\377a" f_enum:BLUE r_enum:RED r_enum:9 )"
       R"(m_int:<key:-1 value:"m" > m_int:<key:9 value:"" > m_int:<key:10 value:"ten" > )"
       R"(m_bool:<key:false value:0 > m_bool:<key:true value:1 > )"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.msg), c.want) << c.name;
  }
}

TEST(CompactText, UnknownFieldsLast) {
  pb::ArgReport r;
  r.set_vipvalue(1);  // field 38, still before the unknown field 3
  auto* u = r.GetReflection()->MutableUnknownFields(&r);
  u->AddVarint(3, 7);
  u->AddLengthDelimited(5, "x\n\xe4");
  u->AddFixed32(39, 4);
  u->AddFixed64(40, 5);
  // AddGroup returns the set inside the group, so the varint lands there and prints as 41 { 1:2 }.
  u->AddGroup(41)->AddVarint(1, 2);
  EXPECT_EQ(String(r), R"(vipvalue:1 3:7 5:"x\n\344" 39:4 40:5 41 { 1:2 } )");
}

TEST(CompactText, Floats) {
  struct Case {
    double d;
    std::string want;
  };
  // 100000 and 1e6 straddle the upper switch to exponent form (exponents 5 and 6), 0.0001 and 1e-5
  // the lower one (-4 and -5).
  const Case cases[] = {
      {1.5, "1.5"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    pbtest::Kinds k;
    k.set_f_double(c.d);
    EXPECT_EQ(String(k), "f_double:" + c.want + " ") << c.d;
  }
  pbtest::Kinds k;
  // Must be formatted as a float: widened to double first, it would print as 0.10000000149011612.
  k.set_f_float(0.1f);
  k.set_f_double(-0.0);  // a zero value
  EXPECT_EQ(String(k), "f_float:0.1 ");
}

TEST(CompactText, NullMessage) {
  EXPECT_EQ(String(static_cast<const google::protobuf::Message*>(nullptr)), "<nil>");
  pb::Items it = MakeItems({1});
  EXPECT_EQ(String(&it), "item:1 ");
}

TEST(EnumString, NameOrNumber) {
  EXPECT_EQ(EnumString(pb::APP), "APP");
  EXPECT_EQ(EnumString(pb::ALL), "ALL");
  EXPECT_EQ(EnumString(pb::VGame), "VGame");
  EXPECT_EQ(EnumString(static_cast<pb::ChannelType>(5)), "5");
  // A negative number without a name keeps its sign.
  EXPECT_EQ(EnumString(static_cast<pb::ChannelType>(-7)), "-7");
}

TEST(LogHook, TextAsJSONString) {
  pb::ArgShare s;
  s.set_openid("o\"1");
  std::string out;
  log::AppendValue(out, AsText(s));
  // The text form first turns o"1 into o\"1, then JSON quoting escapes that backslash and that
  // quote, giving o\\\"1.
  EXPECT_EQ(out, R"("openid:\"o\\\"1\" ")");
  // LogValue appends, so the first result has to go before the next comparison.
  out.clear();
  log::AppendValue(out, AsText(static_cast<const pb::ArgShare*>(nullptr)));
  EXPECT_EQ(out, R"("<nil>")");
}

}  // namespace
}  // namespace sharesrv::pbtext
