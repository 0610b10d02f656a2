/*
 * Checks the JSON decoders end to end: DecodeText parses a document and feeds it to DecodeObject
 * with a field table covering narrow integers, text, lists, maps and an optional record. The first
 * two tests look at the fields left in the record, the third at the exact error text. Each
 * document gets a fresh record, since decoding writes over whatever the record already holds.
 */
#include "pkg/json/bind.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sharesrv::json {
namespace {

struct Inner {
  int32_t Min = 0;
  int32_t Max = 0;
};

struct Rec {
  int8_t Small = 0;
  uint8_t Mask = 0;
  int32_t Count = 0;
  bool Flag = false;
  std::string Name;
  std::string NAME;  // only an exact "NAME" selects it over Name
  std::vector<std::string> Tags;
  std::map<int32_t, Inner> Levels;
  std::map<std::string, uint8_t> ByText;
  std::optional<Inner> Window;
};

constexpr FieldSpec<Inner> kInner[] = {{"min", &DecodeMember<&Inner::Min>},
                                       {"max", &DecodeMember<&Inner::Max>}};
// The map and optional decoders reach this overload through argument-dependent lookup on Inner, so
// it has to stay in Inner's namespace.
errors::Error Decode(const Value& v, Inner& out) {
  return DecodeObject<Inner>(v, "Inner", kInner, out);
}

// Order matters for the two names: a key such as "Name" folds to both, and MatchField takes the
// first fold in the table, so "name" has to stand before "NAME".
constexpr FieldSpec<Rec> kRec[] = {
    {"small", &DecodeMember<&Rec::Small>},    {"mask", &DecodeMember<&Rec::Mask>},
    {"count", &DecodeMember<&Rec::Count>},    {"flag", &DecodeMember<&Rec::Flag>},
    {"name", &DecodeMember<&Rec::Name>},      {"NAME", &DecodeMember<&Rec::NAME>},
    {"tags", &DecodeMember<&Rec::Tags>},      {"levels", &DecodeMember<&Rec::Levels>},
    {"by_text", &DecodeMember<&Rec::ByText>}, {"window", &DecodeMember<&Rec::Window>},
};

errors::Error DecodeText(std::string_view text, Rec& out) {
  auto [v, err] = Parse(text);
  if (err) return err;
  return DecodeObject<Rec>(v, "Rec", kRec, out);
}

TEST(BindTest, ValuesThatFitAreRead) {
  Rec r;
  // The three numbers sit on the limits of their types, and the map keys "+1" and "03" are read as
  // 1 and 3.
  ASSERT_FALSE(DecodeText(R"({"small":-128,"mask":255,"count":2147483647,"flag":true,
      "Name":"folded","NAME":"exact","tags":["a","b"],"levels":{"+1":{"min":0,"max":10},
      "-2":{"MAX":5},"03":{}},"by_text":{"x":1},"window":{"min":2,"max":5},"other":[1,{}]})",
                          r));
  EXPECT_EQ(r.Small, -128);
  EXPECT_EQ(r.Mask, 255);
  EXPECT_EQ(r.Count, 2147483647);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Name, "folded");  // case-folded match: "Name" has no exact field
  EXPECT_EQ(r.NAME, "exact");   // the exact match wins over the folded one
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r.Levels.size(), 3u);
  EXPECT_EQ(r.Levels.at(1).Max, 10);
  EXPECT_EQ(r.Levels.at(-2).Max, 5);
  // An empty object still makes its entry, with default fields.
  EXPECT_TRUE(r.Levels.contains(3));
  EXPECT_EQ(r.ByText.at("x"), 1);
  ASSERT_TRUE(r.Window.has_value());
  EXPECT_EQ(r.Window->Max, 5);
}

TEST(BindTest, NullLeavesAndRepeatedKeysOverride) {
  Rec r;
  r.Count = 7;
  r.Tags = {"kept"};
  ASSERT_FALSE(DecodeText(
      R"({"count":null,"tags":null,"window":null,"name":"a","name":"b","levels":{"1":{"min":1},"1":{"max":9}}})",
      r));
  EXPECT_EQ(r.Count, 7);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"kept"}));
  // Null returns before the optional is given a value.
  EXPECT_FALSE(r.Window.has_value());
  EXPECT_EQ(r.Name, "b");
  // A repeated map key decodes into the entry it already made.
  EXPECT_EQ(r.Levels.at(1).Min, 1);
  // Decoding starts from a copy of the stored {1, 0}, so the second object changes only Max.
  EXPECT_EQ(r.Levels.at(1).Max, 9);
  Rec top;
  EXPECT_FALSE(DecodeText("null", top));
}

TEST(BindTest, ValuesThatDoNotFitFailTheDocument) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // Each enclosing level wraps the error from below, so the path reads from the outside in:
  // "levels", then "1", then "max". A bad map key adds no step of its own to the path, because it
  // fails before its value is decoded.
  const Case cases[] = {
      {R"({"mask":256})", "\"mask\": json: cannot unmarshal number 256 into uint8"},
      {R"({"mask":-1})", "\"mask\": json: cannot unmarshal number -1 into uint8"},
      {R"({"small":128})", "\"small\": json: cannot unmarshal number 128 into int8"},
      {R"({"count":1.5})", "\"count\": json: cannot unmarshal number 1.5 into int32"},
      {R"({"count":1e2})", "\"count\": json: cannot unmarshal number 1e2 into int32"},
      {R"({"count":"3"})", "\"count\": json: cannot unmarshal string into int32"},
      {R"({"count":2147483648})", "\"count\": json: cannot unmarshal number 2147483648 into int32"},
      {R"({"flag":1})", "\"flag\": json: cannot unmarshal number 1 into bool"},
      {R"({"name":5})", "\"name\": json: cannot unmarshal number 5 into string"},
      {R"({"tags":["a",2]})", "\"tags\": [1]: json: cannot unmarshal number 2 into string"},
      {R"({"tags":"a"})", "\"tags\": json: cannot unmarshal string into a list"},
      {R"({"levels":{"x":{}}})",
       "\"levels\": json: cannot unmarshal number x into a map key of type int32"},
      {R"({"levels":{"2147483648":{}}})",
       "\"levels\": json: cannot unmarshal number 2147483648 into a map key of type int32"},
      {R"({"levels":{" 1":{}}})",
       "\"levels\": json: cannot unmarshal number  1 into a map key of type int32"},
      {R"({"levels":{"1":{"max":"9"}}})",
       "\"levels\": \"1\": \"max\": json: cannot unmarshal string into int32"},
      {R"({"window":[]})", "\"window\": json: cannot unmarshal array into Inner"},
      {R"([])", "json: cannot unmarshal array into Rec"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto err = DecodeText(c.doc, r);
    // The whole text is compared, so new wording in TypeError or in the wrapping needs a change in
    // the table too.
    EXPECT_EQ(err.Text(), c.error) << c.doc;
  }
  Rec r;
  // Here the error comes from Parse, before any field is decoded, and only its presence is
  // checked.
  EXPECT_TRUE(DecodeText(R"({"count":)", r));  // malformed
}

}  // namespace
}  // namespace sharesrv::json
