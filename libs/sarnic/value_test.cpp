/*
 * Checks the parsers by looking at the Value trees they return, before any decoding into records.
 * Most YAML tests run a table of small documents and compare kinds, flattened contents or exact
 * error texts. Flatten turns a tree into one sorted line, so the merge tests do not depend on the
 * order of entries. The limits on nesting and alias expansion are tested with generated documents.
 */
#include "libs/sarnic/value.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sarnic {
namespace {

TEST(ParseYAML, ScalarsFollowTheCoreSchema) {
  struct Case {
    std::string yaml;
    Value::Kind kind;
  };
  // The less obvious rows: "yes" and "on" are texts, not flags; "1_000" is a text because of the
  // underscore; twenty nines exceed 64 bits and so become a floating number.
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
    // Checked before map[0] is read, which would be undefined on an empty map.
    ASSERT_EQ(v.map.size(), 1u) << c.yaml;
    EXPECT_EQ(v.map[0].second.kind, c.kind) << c.yaml;
  }
  // The kinds alone would not show a wrong base or sign, so the values are compared too, the
  // lowest int64_t among them.
  auto [v, err] = ParseYAML("a: 0x1F\nb: -9223372036854775808\nc: 012");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.map[0].second.integer, 31);
  EXPECT_EQ(v.map[1].second.integer, INT64_MIN);
  EXPECT_EQ(v.map[2].second.integer, 12);
}

TEST(ParseYAML, BoundsNestingAndAliasExpansion) {
  // Far deeper than kMaxDepth and also unclosed; the test asks for an error, not for a particular
  // one.
  std::string deep(5000, '[');
  EXPECT_TRUE(ParseYAML(deep).second);

  // Each level names the previous one nine times: 9^9 nodes from a few
  // hundred bytes.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [";
    // For c = 'b' this writes the list of nine aliases "*a,*a,...", giving the line "b: &b
    // [*a,*a,...]".
    for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  auto [v, err] = ParseYAML(bomb);
  // The text is 341 bytes long, so the budget is 16 * 341 + 1024 = 6480 nodes. Expanded, a takes
  // 10 nodes, b 91, c 820 and d 7381, so the budget runs out inside d, long before j.
  EXPECT_TRUE(err);
}

TEST(ParseYAML, MalformedDocumentIsAnError) {
  // The list is not closed; the next document starts a second mapping on the line of the first.
  EXPECT_TRUE(ParseYAML("a: [1, 2").second);
  EXPECT_TRUE(ParseYAML("a: b: c").second);
}

// The map as "key=value" lines (texts and integers), nested maps inline.
std::string Flatten(const Value& v) {
  // Kinds other than integer, text and map are shown by their kind name only, so a list's contents
  // do not appear.
  switch (v.kind) {
    case Value::Kind::kInt:
      return std::to_string(v.integer);
    case Value::Kind::kString:
      return v.text;
    case Value::Kind::kMap: {
      std::vector<std::string> parts;
      for (const auto& e : v.map) parts.push_back(e.first + "=" + Flatten(e.second));
      // Merged keys are appended after a map's own keys; sorting makes the result independent of
      // that.
      std::sort(parts.begin(), parts.end());
      std::string out = "{";
      // While `out` holds only the brace its size is 1, so the first part gets no comma.
      for (const auto& p : parts) out += (out.size() > 1 ? "," : "") + p;
      return out + "}";
    }
    default:
      return std::string(v.KindName());
  }
}

TEST(ParseYAML, MergeKeys) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"r: &r {addr: h:1, db: 0}\nx: {<<: *r, db: 2}\n", "{r={addr=h:1,db=0},x={addr=h:1,db=2}}"},
      // Explicit keys win wherever the merge stands.
      {"r: &r {addr: h:1, db: 0}\nx:\n  db: 2\n  <<: *r\n",
       "{r={addr=h:1,db=0},x={addr=h:1,db=2}}"},
      // A list of maps: earlier maps win.
      {"a: &a {k: a}\nb: &b {k: b, j: b}\nx: {<<: [*a, *b]}\n",
       "{a={k=a},b={j=b,k=b},x={j=b,k=a}}"},
      // Merges inside merged maps are resolved too.
      {"a: &a {k: a}\nb: &b {<<: *a, j: b}\nx: {<<: *b}\n", "{a={k=a},b={j=b,k=a},x={j=b,k=a}}"},
      {"x: {<<: {k: inline}}\n", "{x={k=inline}}"},
      {"x: {!!merge <<: {k: tagged}}\n", "{x={k=tagged}}"},
      // A quoted "<<" is an ordinary key.
      {"x: {'<<': {k: v}}\n", "{x={<<={k=v}}}"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseYAML(c.yaml);
    ASSERT_FALSE(err) << c.yaml << ": " << err.Text();
    // The whole document is compared, which also shows that merging leaves the anchored maps as
    // they were.
    EXPECT_EQ(Flatten(v), c.want) << c.yaml;
  }
}

TEST(ParseYAML, DuplicateKeysAndBadMergesAreErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // A repeated key is reported at its second place, a bad merge at its value. Plain x and quoted
  // 'x' count as the same key, since only the text is compared.
  const Case cases[] = {
      {"db: 1\nport: 2\ndb: 3\n", "yaml: line 3, column 1: key \"db\" given twice"},
      {"a:\n  x: 1\n  x: 1\n", "yaml: line 3, column 3: key \"x\" given twice"},
      {"a: {x: 1, 'x': 2}\n", "yaml: line 1, column 11: key \"x\" given twice"},
      {"r: &r {k: 1}\nx: {<<: *r, <<: *r}\n", "yaml: line 2, column 13: key \"<<\" given twice"},
      {"x: {<<: 5}\n", "yaml: line 1, column 9: a merge takes a map or a list of maps"},
      {"x: {<<: [{k: 1}, 2]}\n", "yaml: line 1, column 9: a merge takes a map or a list of maps"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseYAML(c.yaml);
    ASSERT_TRUE(err) << c.yaml;
    // Compared in full, so the positions, counted from 1, are part of what is tested.
    EXPECT_EQ(err.Text(), c.error) << c.yaml;
  }
}

// "1e400" is beyond the range of a double and must still arrive as a number, not fail the parse.
TEST(ParseJSON, NumbersAndNesting) {
  auto [v, err] = ParseJSON(R"({"a":1,"b":1.5,"c":"x","d":[true,null],"e":{"f":1e400}})");
  ASSERT_FALSE(err);
  ASSERT_EQ(v.map.size(), 5u);
  // Entries are read by index, which relies on the map keeping document order.
  EXPECT_EQ(v.map[0].second.kind, Value::Kind::kInt);
  EXPECT_EQ(v.map[1].second.kind, Value::Kind::kFloat);
  EXPECT_EQ(v.map[2].second.kind, Value::Kind::kString);
  EXPECT_EQ(v.map[3].second.items[1].kind, Value::Kind::kNull);
  EXPECT_EQ(v.map[4].second.map[0].second.kind, Value::Kind::kFloat);
  EXPECT_TRUE(ParseJSON("{").second);
}

}  // namespace
}  // namespace sarnic
