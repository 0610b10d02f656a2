/*
 * Checks how YAML text ends up in records. DecodeYAML parses a document, decodes the value into a
 * fresh Outer and hands back record and error together, so a test can look at both. Decoding
 * reaches the tables kInner and kOuter through the SarnicFields overloads, which stand in the
 * records' own namespace because argument-dependent lookup searches there. The tests then cover
 * key choice, nulls, wrong kinds and the gathering of several errors.
 */
#include "libs/sarnic/unmarshal.h"

#include <gtest/gtest.h>

namespace sarnic_test {

struct Inner {
  std::string Name;
  int64_t Count = 0;
};
struct Outer {
  std::string Title;
  // Narrower than the 64-bit integers a Value holds, so a number can parse as an integer and still
  // not fit here.
  int32_t Small = 0;
  double Ratio = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::vector<int64_t> Numbers;
  Inner ByValue;
  // Points to a const record: the decoder fills a mutable Inner first and then assigns it to this
  // pointer.
  std::shared_ptr<const Inner> Pointer;
  // Has a default so that a test can tell a skipped field from an overwritten one.
  std::string Hidden = "kept";
  std::string Untagged;
};

constexpr sarnic::Field<Inner> kInner[] = {
    sarnic::Bind<&Inner::Name>("Name", {{"yaml", "name"}}),
    sarnic::Bind<&Inner::Count>("Count", {{"yaml", "count"}, {"json", "cnt"}}),
};
// The key of Title ends at the comma, so "title,omitempty" matches "title". Hidden is skipped by
// its "-" tag, and Untagged goes by its field name under any tag name.
constexpr sarnic::Field<Outer> kOuter[] = {
    sarnic::Bind<&Outer::Title>("Title", {{"yaml", "title,omitempty"}}),
    sarnic::Bind<&Outer::Small>("Small", {{"yaml", "small"}}),
    sarnic::Bind<&Outer::Ratio>("Ratio", {{"yaml", "ratio"}}),
    sarnic::Bind<&Outer::On>("On", {{"yaml", "on"}}),
    sarnic::Bind<&Outer::Tags>("Tags", {{"yaml", "tags"}}),
    sarnic::Bind<&Outer::Numbers>("Numbers", {{"yaml", "numbers"}}),
    sarnic::Bind<&Outer::ByValue>("ByValue", {{"yaml", "by_value"}}),
    sarnic::Bind<&Outer::Pointer>("Pointer", {{"yaml", "pointer"}}),
    sarnic::Bind<&Outer::Hidden>("Hidden", {{"yaml", "-"}}),
    sarnic::Bind<&Outer::Untagged>("Untagged"),
};
// The argument only selects the overload; the decoder passes a null pointer, so it must not be
// dereferenced.
std::span<const sarnic::Field<Inner>> SarnicFields(const Inner*) {
  return kInner;
}
std::span<const sarnic::Field<Outer>> SarnicFields(const Outer*) {
  return kOuter;
}

struct Decoded {
  Outer out;
  errors::Error err;
};

// A parse error fails the test here but does not stop it; a decoding error is left in err for the
// caller to judge.
Decoded DecodeYAML(const std::string& doc, std::string_view tag = "yaml") {
  auto [v, perr] = sarnic::ParseYAML(doc);
  EXPECT_FALSE(perr) << perr.Text();
  Decoded d;
  d.err = sarnic::Decode(v, tag, d.out);
  return d;
}

// Besides the plain pairings, "ratio: 2" shows an integer filling a floating field, and "unknown"
// that an entry without a field causes no error.
TEST(Decode, FillsEveryKindOfField) {
  auto d = DecodeYAML(R"(
title: hello
small: -7
ratio: 2
on: true
tags: [a, "b"]
numbers: [1, 2, 3]
by_value: {name: x, count: 4}
pointer: {name: y}
Hidden: ignored
Untagged: u
unknown: {deep: [1, 2]}
)");
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.out.Title, "hello");
  EXPECT_EQ(d.out.Small, -7);
  EXPECT_EQ(d.out.Ratio, 2.0);
  EXPECT_TRUE(d.out.On);
  EXPECT_EQ(d.out.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.out.Numbers, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(d.out.ByValue.Name, "x");
  EXPECT_EQ(d.out.ByValue.Count, 4);
  ASSERT_TRUE(d.out.Pointer);
  EXPECT_EQ(d.out.Pointer->Name, "y");
  EXPECT_EQ(d.out.Hidden, "kept");
  EXPECT_EQ(d.out.Untagged, "u");
}

TEST(Decode, KeyMatching) {
  // Exact key first, then a key equal but for case.
  EXPECT_EQ(DecodeYAML("TITLE: a").out.Title, "a");
  // The equal key wins although the other one stands first in the document.
  EXPECT_EQ(DecodeYAML("Title: a\ntitle: b").out.Title, "b");
  // Neither key equals "title", so the first one in document order is taken.
  EXPECT_EQ(DecodeYAML("TiTle: a\nTITLE: b").out.Title, "a");
  // Another tag name: fields without that tag use their field names.
  auto j = DecodeYAML("by_value: {cnt: 3, Name: n}\nByValue: {cnt: 5, Name: m}", "json");
  // ByValue has no json tag and goes by its field name. The key "by_value" differs from it by more
  // than letter case, so its cnt of 3 is ignored and 5 is read.
  ASSERT_FALSE(j.err) << j.err.Text();
  EXPECT_EQ(j.out.ByValue.Count, 5);
  EXPECT_EQ(j.out.ByValue.Name, "m");
}

TEST(Decode, NullAndEmptySections) {
  auto absent = DecodeYAML("title: a");
  EXPECT_FALSE(absent.out.Pointer);
  auto null = DecodeYAML("pointer:\ntitle: ~");
  ASSERT_FALSE(null.err);
  EXPECT_FALSE(null.out.Pointer);
  // An empty map is not null: it makes an Inner that keeps its defaults.
  auto empty = DecodeYAML("pointer: {}");
  ASSERT_FALSE(empty.err);
  ASSERT_TRUE(empty.out.Pointer);
  EXPECT_EQ(empty.out.Pointer->Name, "");
  EXPECT_EQ(empty.out.Pointer->Count, 0);
}

TEST(Decode, MismatchedKindsFailNamingTheFieldNotTheValue) {
  struct Case {
    std::string doc;
    std::string field;
  };
  // 4294967296 is 2^32: it parses as an integer but exceeds the int32_t maximum of 2147483647,
  // hence a range error and not a kind error.
  const Case cases[] = {
      {"title: 12345", "field Title: want text, got integer"},
      {"title: true", "field Title: want text, got flag"},
      {"small: secretword", "field Small: want integer, got text"},
      {"small: 4294967296", "field Small: integer out of range for integer"},
      {"small: 1.5", "field Small: number out of range for integer"},
      {"ratio: secretword", "field Ratio: want number, got text"},
      {"on: 'true'", "field On: want flag, got text"},
      {"tags: secretword", "field Tags: want list, got text"},
      {"tags: [a, 7]", "field Tags[1]: want text, got integer"},
      {"by_value: secretword", "field ByValue: want map, got text"},
      {"pointer: [1]", "field Pointer: want map, got list"},
      {"by_value: {count: secretword}", "field ByValue.Count: want integer, got text"},
  };
  for (const auto& c : cases) {
    auto d = DecodeYAML(c.doc);
    ASSERT_TRUE(d.err) << c.doc;
    EXPECT_NE(d.err.Text().find(c.field), std::string::npos) << d.err.Text();
    // The documents use telltale values, so a message that quoted its input would be caught here.
    EXPECT_EQ(d.err.Text().find("secretword"), std::string::npos) << d.err.Text();
    EXPECT_EQ(d.err.Text().find("12345"), std::string::npos) << d.err.Text();
  }
  // An integral number fills an integer field.
  auto whole = DecodeYAML("small: 3.0");
  EXPECT_FALSE(whole.err);
  EXPECT_EQ(whole.out.Small, 3);
}

TEST(Decode, ReportsEveryErrorTogetherAndKeepsTheRest) {
  // Ratio stands between the faulty entries, so its value shows that decoding goes on after an
  // error.
  auto d = DecodeYAML("title: 1\nsmall: x\nratio: 0.5\non: 1");
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.Text().find("3 error(s)"), std::string::npos) << d.err.Text();
  EXPECT_NE(d.err.Text().find("field Title"), std::string::npos);
  EXPECT_NE(d.err.Text().find("field Small"), std::string::npos);
  EXPECT_NE(d.err.Text().find("field On"), std::string::npos);
  EXPECT_EQ(d.out.Ratio, 0.5);
}

TEST(Decode, TopLevelMustBeAMap) {
  Outer o;
  auto [v, err] = sarnic::ParseYAML("[1, 2]");
  ASSERT_FALSE(err);
  EXPECT_TRUE(sarnic::Decode(v, "yaml", o));
}

}  // namespace sarnic_test
