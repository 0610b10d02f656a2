/*
 * Exercises the generic binder and writer on small local records instead of a real request type.
 * One table of cases checks both the error and the whole resulting record, since a failed binding
 * may still have set other members. Further tests cover the repair of broken text and the writer's
 * omission, order and escaping rules.
 */
#include "api/json_bind.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "api/json_fields.h"

namespace sharesrv::api {
namespace {

// The defaults are neither zero nor empty, so a member left alone can be told from one set to zero
// or cleared.
struct Rec {
  std::string name = "keep";
  int32_t small = 7;
  int64_t big = 8;
  std::string lower = "l";  // key "tag"
  std::string upper = "u";  // key "Tag": an exact match wins over a folded one
  bool operator==(const Rec&) const = default;
};

// "tag" stands before "Tag" on purpose: the key "TAG" equals neither exactly and must go to the
// first entry, lower, while "Tag" must reach upper. Swapping the two entries breaks the folded
// case.
constexpr std::array<Field<Rec>, 5> kFields{{
    {"name", &Rec::name},
    {"small", &Rec::small},
    {"big", &Rec::big},
    {"tag", &Rec::lower},
    {"Tag", &Rec::upper},
}};

// Builds an expected record from the defaults plus the change, so a case names only the members
// that binding should touch.
Rec With(auto change) {
  Rec r;
  change(r);
  return r;
}

// The record in want is compared on failure too, so it must list what a partly failed body still
// sets.
struct Case {
  std::string label;
  std::string body;
  Rec want;
  std::string err;  // substring of the error; empty for success
};

TEST(BindRecord, Table) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the case fails if integers pass
  // through floating point. The bounds come in pairs: 2147483647 binds and 2147483648 does not,
  // and likewise at the other ends of int32 and int64.
  const Case cases[] = {
      {"exact keys", R"({"name":"a","small":-5,"big":9007199254740993})",
       With([](Rec& r) { r.name = "a", r.small = -5, r.big = 9007199254740993; }), ""},
      {"case-folded keys", R"({"NAME":"a","Small":1,"bIG":2})",
       With([](Rec& r) { r.name = "a", r.small = 1, r.big = 2; }), ""},
      {"exact match before folded", R"({"Tag":"x"})", With([](Rec& r) { r.upper = "x"; }), ""},
      {"folded match takes the first", R"({"TAG":"x"})", With([](Rec& r) { r.lower = "x"; }), ""},
      {"unknown keys and nested values ignored",
       R"({"other":1,"deep":{"name":"no","small":[1,{"big":2}]},"name":"a"})",
       With([](Rec& r) { r.name = "a"; }), ""},
      {"null leaves members", R"({"name":null,"small":null,"big":null})", Rec{}, ""},
      {"duplicate keys: last in the text wins", R"({"name":"a","NAME":"b"})",
       With([](Rec& r) { r.name = "b"; }), ""},
      {"int32 bounds", R"({"small":-2147483648})", With([](Rec& r) { r.small = -2147483648; }), ""},
      {"int32 upper bound", R"({"small":2147483647})", With([](Rec& r) { r.small = 2147483647; }),
       ""},
      {"int64 bounds", R"({"big":-9223372036854775808})", With([](Rec& r) { r.big = INT64_MIN; }),
       ""},
      {"int64 upper bound", R"({"big":9223372036854775807})",
       With([](Rec& r) { r.big = INT64_MAX; }), ""},
      {"minus zero", R"({"big":-0})", With([](Rec& r) { r.big = 0; }), ""},
      {"top-level null", "null", Rec{}, ""},
      {"whitespace around", " \n{\"name\":\"a\"}\t ", With([](Rec& r) { r.name = "a"; }), ""},

      // A mistyped member stays as it was; every other member is still read.
      {"string for a number", R"({"small":"5","name":"a"})", With([](Rec& r) { r.name = "a"; }),
       "json: cannot unmarshal string into field small of type int32"},
      {"fraction for an integer", R"({"big":1.0,"small":3})", With([](Rec& r) { r.small = 3; }),
       "number 1.0 into field big"},
      {"exponent for an integer", R"({"big":1e2})", Rec{}, "number 1e2 into field big"},
      {"int32 overflow", R"({"small":2147483648})", Rec{}, "number 2147483648 into field small"},
      {"int32 underflow", R"({"small":-2147483649})", Rec{}, "field small"},
      {"int64 overflow", R"({"big":9223372036854775808})", Rec{}, "field big"},
      {"int64 underflow", R"({"big":-9223372036854775809})", Rec{}, "field big"},
      {"beyond 64 bits", R"({"big":123456789012345678901234567890})", Rec{}, "field big"},
      {"number for a string", R"({"name":5})", Rec{}, "number 5 into field name of type string"},
      {"bool for a number", R"({"small":true})", Rec{}, "bool into field small"},
      {"object for a string", R"({"name":{"small":1},"small":3})",
       With([](Rec& r) { r.small = 3; }), "object into field name"},
      {"array for a number", R"({"big":[1],"name":"a"})", With([](Rec& r) { r.name = "a"; }),
       "array into field big"},
      {"the first error is reported", R"({"small":"x","big":"y"})", Rec{}, "field small"},

      // Malformed JSON changes nothing, even the members read before the fault.
      {"truncated", R"({"name":"a","small":1)", Rec{}, "json: unexpected end"},
      {"malformed after a type error", R"({"name":"a","small":"x",})", Rec{},
       "json: invalid character"},
      {"trailing data", R"({"name":"a"} {"name":"b"})", Rec{}, "json: invalid character"},
      {"empty body", "", Rec{}, "json: unexpected end"},
      {"leading zero", R"({"small":01})", Rec{}, "json: invalid character"},
      {"raw control character", "{\"name\":\"a\nb\"}", Rec{}, "json: invalid character"},

      {"top-level array", R"([{"name":"a"}])", Rec{},
       "json: cannot unmarshal array into value of type record"},
      {"top-level string", R"("name")", Rec{},
       "json: cannot unmarshal string into value of type record"},
      {"top-level number", "5", Rec{}, "json: cannot unmarshal number 5 into value of type record"},
  };
  // Every case starts from a fresh default record, so nothing carries over from the one before.
  for (const auto& c : cases) {
    Rec r;
    errors::Error err = BindRecord<Rec>(c.body, r, kFields);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.label << ": " << err.Text();
    } else {
      // ASSERT ends the whole test at the first case that wrongly succeeds; the EXPECT checks let
      // later cases run.
      ASSERT_TRUE(err) << c.label;
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << c.label << ": " << err.Text();
    }
    // Runs for successes and failures alike. For {"big":1.0,"small":3} it shows that big kept 8
    // while small became 3.
    EXPECT_EQ(r, c.want) << c.label << ": name=" << r.name << " small=" << r.small
                         << " big=" << r.big << " lower=" << r.lower << " upper=" << r.upper;
  }
}

// Broken text inside strings becomes U+FFFD instead of failing the binding.
TEST(BindRecord, RepairsText) {
  // The three UTF-8 bytes of U+FFFD.
  const std::string kRepl = "\xEF\xBF\xBD";
  struct Text {
    std::string label;
    std::string body;
    std::string want;
  };
  const Text cases[] = {
      {"invalid UTF-8 byte",
       "{\"name\":\"a\xff"
       "b\"}",
       "a" + kRepl + "b"},
      {"cut multi-byte character", "{\"name\":\"\xe4\xb8\"}", kRepl + kRepl},
      {"lone high surrogate", R"({"name":"x\ud83dy"})", "x" + kRepl + "y"},
      {"lone low surrogate", R"({"name":"\ude00"})", kRepl},
      {"high then high", R"({"name":"\ud83d\ud83d"})", kRepl + kRepl},
      {"high then a plain escape", R"({"name":"\uD83D\u0041"})", kRepl + "A"},
      {"pair kept", R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"escaped backslash is no escape", R"({"name":"\\ud800"})", "\\ud800"},
      {"surrogate in a key", R"({"\ud800":1,"name":"ok"})", "ok"},
  };
  for (const auto& c : cases) {
    Rec r;
    errors::Error err = BindRecord<Rec>(c.body, r, kFields);
    // A repair is not reported: the binding has to succeed, so the caller gets no sign that the
    // text was altered.
    EXPECT_FALSE(err) << c.label << ": " << err.Text();
    EXPECT_EQ(r.name, c.want) << c.label;
  }
}

TEST(WriteFields, OmitEmptyAndOrder) {
  struct W {
    std::string a;
    int32_t b = 0;
    int64_t c = 0;
    std::string d;
  };
  // Two members omit when empty and two do not, one text and one number in each group, so both
  // branches of the writer meet both rules.
  constexpr std::array<Field<W>, 4> fields{{
      {"a", &W::a, true},
      {"b", &W::b, true},
      {"c", &W::c},
      {"d", &W::d},
  }};
  std::string out;
  // With every member zero or empty, c becomes the first key written. No comma may precede it
  // although a and b were passed over.
  AppendRecord<W>(out, W{}, fields, JSONForm::kStandard);
  EXPECT_EQ(out, R"({"c":0,"d":""})");
  // AppendRecord adds to the end of the string, so it must be emptied between the checks.
  out.clear();
  // INT64_MIN checks the longest decimal form, 20 characters with its sign. The standard form must
  // escape <, > and & in texts.
  AppendRecord<W>(out, W{"<x>", -1, INT64_MIN, "&"}, fields, JSONForm::kStandard);
  EXPECT_EQ(out, R"({"a":"\u003cx\u003e","b":-1,"c":-9223372036854775808,"d":"\u0026"})");
  out.clear();
  // The same texts in the fast form keep those characters as they are.
  AppendRecord<W>(out, W{"<x>", 1, 2, "&"}, fields, JSONForm::kFast);
  EXPECT_EQ(out, R"({"a":"<x>","b":1,"c":2,"d":"&"})");
}

}  // namespace
}  // namespace sharesrv::api
