/*
 * Tests the JSON reader and its converters: which texts parse, what the resulting tree holds, how
 * broken text is repaired, and where the limits of depth, integer range and double range lie. Many
 * inputs sit right at an edge, with an accepted value next to a refused one. The error half of a
 * result tests as true when parsing failed.
 */
#include "pkg/json/value.h"

#include <gtest/gtest.h>

#include <array>

namespace sharesrv::json {
namespace {

TEST(ParseJSON, Syntax) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":[1,-0,0.5,1e5,1E-2,-3.25e+2,true,false,null,"s"],"b":{}})", true},
      {" \t\r\n[] ", true},
      {"0", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"-", false},
      {"NaN", false},
      {"tru", false},
      {"nulls", false},
      {"{'a':1}", false},
      {"{a:1}", false},
      {"\"a\tb\"", false},  // raw control character in a string
      {R"("\x")", false},
      {R"("\u12")", false},
      {"[1] [2]", false},
      {"{} // c", false},
  };
  for (const auto& c : cases) {
    auto [v, err] = Parse(c.in);
    // Only acceptance is compared; the input and error text are printed when a case fails.
    EXPECT_EQ(!err, c.ok) << c.in << " -> " << err.Text();
  }
}

TEST(ParseJSON, Values) {
  auto [v, err] =
      Parse(R"({"n":-12.50e1,"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","k":"x","k":"y"})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(v.kind, Value::Kind::kObject);
  ASSERT_EQ(v.members.size(), 4u);  // repeated keys kept in order
  EXPECT_EQ(v.members[0].value.kind, Value::Kind::kNumber);
  EXPECT_EQ(v.members[0].value.text, "-12.50e1");
  EXPECT_EQ(v.members[1].value.text, "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
  EXPECT_EQ(v.members[3].value.text, "y");
}

TEST(ParseJSON, BrokenTextBecomesReplacementCharacter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\"a\xff\"", "a\xEF\xBF\xBD"},
      {"\"\xe4\xbd\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00z")", "\xEF\xBF\xBDz"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"\"\xe4\xbd\xa0\"", "\xe4\xbd\xa0"},
  };
  for (const auto& c : cases) {
    auto [v, err] = Parse(c.in);
    ASSERT_FALSE(err) << c.in;
    EXPECT_EQ(v.text, c.want) << c.in;
  }
  // Keys too.
  auto [v, err] = Parse("{\"k\xff\":1}");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.members[0].key, "k\xEF\xBF\xBD");
}

TEST(ParseJSON, DepthLimit) {
  // ok nests exactly kMaxDepth arrays, the innermost empty; deep has one more. second is the
  // error, so false means accepted.
  std::string ok(kMaxDepth, '['), deep(kMaxDepth + 1, '[');
  ok += std::string(kMaxDepth, ']');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(ok).second);
  EXPECT_TRUE(Parse(deep).second);
}

TEST(NumberLiterals, Integers) {
  int64_t i;
  uint64_t u;
  // This magnitude fits only with the minus sign: the same digits without it are refused below.
  EXPECT_TRUE(LiteralToInt64("-9223372036854775808", i));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_FALSE(LiteralToInt64("9223372036854775808", i));
  EXPECT_FALSE(LiteralToInt64("1.0", i));
  EXPECT_FALSE(LiteralToInt64("1e3", i));
  EXPECT_TRUE(LiteralToUint64("18446744073709551615", u));
  EXPECT_FALSE(LiteralToUint64("-1", u));
  EXPECT_FALSE(LiteralToUint64("18446744073709551616", u));
}

TEST(NumberLiterals, Doubles) {
  double d;
  EXPECT_TRUE(LiteralToDouble("-1.5e3", d));
  EXPECT_EQ(d, -1500);
  EXPECT_FALSE(LiteralToDouble("1e309", d));
  // The first digit stands for 10^502, so this is an overflow despite the minus sign.
  EXPECT_FALSE(LiteralToDouble("-123.4e500", d));
  EXPECT_TRUE(LiteralToDouble("1e-400", d));
  EXPECT_EQ(d, 0);
  // 0.000123 starts at 10^-4, which with e-400 makes 10^-404, far below the smallest double.
  EXPECT_TRUE(LiteralToDouble("0.000123e-400", d));
  EXPECT_EQ(d, 0);
}

TEST(MatchKey, ExactThenFolded) {
  constexpr std::array<std::string_view, 3> names = {"Mch_Id", "mch_id", "App"};
  // The exact pass finds index 1 although index 0 would match after folding.
  EXPECT_EQ(MatchKey(names, "mch_id"), 1);
  EXPECT_EQ(MatchKey(names, "Mch_Id"), 0);
  EXPECT_EQ(MatchKey(names, "MCH_ID"), 0);  // first folded match in order
  EXPECT_EQ(MatchKey(names, "app"), 2);
  EXPECT_EQ(MatchKey(names, "mchId"), -1);
  EXPECT_EQ(MatchKey(names, "\xc3\xa1pp"), -1);
}

TEST(Base64, RoundTripAndStrictness) {
  // Lengths 0 to 3 cover the empty text, both paddings and a full group. The last string holds a
  // zero byte, so its length is given, and has bytes above 0x7f.
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\x00\xff\x7f\x80", 4)}) {
    std::string enc, dec;
    AppendBase64(enc, s);
    ASSERT_TRUE(DecodeBase64(enc, dec)) << enc;
    EXPECT_EQ(dec, s);
  }
  std::string out;
  // The comma operator runs AppendBase64 first and then yields out.
  EXPECT_EQ((AppendBase64(out, "ab"), out), "YWI=");
  std::string dec;
  EXPECT_TRUE(DecodeBase64("YW\r\nI=", dec));
  EXPECT_FALSE(DecodeBase64("YWI", dec));
  // An = in the second place would leave too few bits for even one byte.
  EXPECT_FALSE(DecodeBase64("Y=I=", dec));
  EXPECT_FALSE(DecodeBase64("YW-=", dec));
  EXPECT_FALSE(DecodeBase64("====", dec));
}

}  // namespace
}  // namespace sharesrv::json
