#include "libs/sarnic/value.h"

#include <gtest/gtest.h>

namespace sarnic {
namespace {

TEST(ParseYAML, ScalarsFollowTheCoreSchema) {
  struct Case {
    std::string yaml;
    Value::Kind kind;
  };
  const Case cases[] = {
      {"v: 8080", Value::Kind::kInt},
      {"v: -12", Value::Kind::kInt},
      {"v: 0x1F", Value::Kind::kInt},
      {"v: 0o17", Value::Kind::kInt},
      {"v: '8080'", Value::Kind::kString},
      {"v: \"8080\"", Value::Kind::kString},
      {"v: !!str 8080", Value::Kind::kString},
      {"v: 1.5", Value::Kind::kFloat},
      {"v: 1e3", Value::Kind::kFloat},
      {"v: .inf", Value::Kind::kFloat},
      {"v: true", Value::Kind::kBool},
      {"v: False", Value::Kind::kBool},
      {"v: yes", Value::Kind::kString},
      {"v: on", Value::Kind::kString},
      {"v: ~", Value::Kind::kNull},
      {"v: null", Value::Kind::kNull},
      {"v:", Value::Kind::kNull},
      {"v: abc", Value::Kind::kString},
      {"v: 012", Value::Kind::kInt},
      {"v: 1_000", Value::Kind::kString},
      {"v: [a, 1]", Value::Kind::kList},
      {"v: {a: 1}", Value::Kind::kMap},
      {"v: 99999999999999999999", Value::Kind::kFloat},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseYAML(c.yaml);
    ASSERT_FALSE(err) << c.yaml << ": " << err.Text();
    ASSERT_EQ(v.kind, Value::Kind::kMap) << c.yaml;
    ASSERT_EQ(v.map.size(), 1u) << c.yaml;
    EXPECT_EQ(v.map[0].second.kind, c.kind) << c.yaml;
  }
  auto [v, err] = ParseYAML("a: 0x1F\nb: -9223372036854775808\nc: 012");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.map[0].second.integer, 31);
  EXPECT_EQ(v.map[1].second.integer, INT64_MIN);
  EXPECT_EQ(v.map[2].second.integer, 12);
}

TEST(ParseYAML, BoundsNestingAndAliasExpansion) {
  std::string deep(5000, '[');
  EXPECT_TRUE(ParseYAML(deep).second);

  // Each level names the previous one nine times: 9^9 nodes from a few
  // hundred bytes.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  auto [v, err] = ParseYAML(bomb);
  EXPECT_TRUE(err);
}

TEST(ParseYAML, MalformedDocumentIsAnError) {
  EXPECT_TRUE(ParseYAML("a: [1, 2").second);
  EXPECT_TRUE(ParseYAML("a: b: c").second);
}

TEST(ParseJSON, NumbersAndNesting) {
  auto [v, err] = ParseJSON(R"({"a":1,"b":1.5,"c":"x","d":[true,null],"e":{"f":1e400}})");
  ASSERT_FALSE(err);
  ASSERT_EQ(v.map.size(), 5u);
  EXPECT_EQ(v.map[0].second.kind, Value::Kind::kInt);
  EXPECT_EQ(v.map[1].second.kind, Value::Kind::kFloat);
  EXPECT_EQ(v.map[2].second.kind, Value::Kind::kString);
  EXPECT_EQ(v.map[3].second.items[1].kind, Value::Kind::kNull);
  EXPECT_EQ(v.map[4].second.map[0].second.kind, Value::Kind::kFloat);
  EXPECT_TRUE(ParseJSON("{").second);
}

}  // namespace
}  // namespace sarnic
