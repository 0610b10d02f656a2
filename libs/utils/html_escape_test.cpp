/*
 * Checks the escapers and filters mainly through tables of cases, each of which names a function,
 * its arguments and the exact text expected. RunTable goes through a table and compares; the tests
 * are grouped by the part of the page the text is meant for. Two further tests look at the
 * replacement tables and name maps, and at how Sprint and stringify flatten values before
 * escaping.
 */
#include "libs/utils/html_escape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace libs::utils {
namespace {

struct Case {
  const char* name;
  Escaper fn;
  Args args;
  std::string want;
};

// EXPECT_EQ does not stop at a failure, so one run reports all failing cases, each by its name.
void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.args), c.want) << c.name;
}

// The NUL case passes an explicit length, since a plain literal would end at the NUL. Some
// literals are split because a hex escape takes in all hex digits after it: "\xBD" followed
// directly by "b" would be read as one escape. In "several values" a blank appears only between 1
// and 2, because Sprint adds none next to a string.
TEST(HTMLEscapers, HTMLContexts) {
  RunTable({
      {"plain", htmlEscaper, {"a<b & \"c\" 'd' +"}, "a&lt;b &amp; &#34;c&#34; &#39;d&#39; &#43;"},
      {"typed html", htmlEscaper, {HTML{"<b>x</b>"}}, "<b>x</b>"},
      {"nul",
       htmlEscaper,
       {std::string("a\0b", 3)},
       "a\xEF\xBF\xBD"
       "b"},
      {"unchanged", htmlEscaper, {"plain text"}, "plain text"},
      {"several values", htmlEscaper, {1, 2, "<", 3}, "1 2&lt;3"},
      {"null", htmlEscaper, {Value()}, "&lt;nil&gt;"},
      {"reference", htmlEscaper, {MakeRef(HTML{"<i>"})}, "<i>"},
      {"rcdata html", rcdataEscaper, {HTML{"a&amp;<b>"}}, "a&amp;&lt;b&gt;"},
      {"rcdata plain", rcdataEscaper, {"a&b"}, "a&amp;b"},
      {"attr html", attrEscaper, {HTML{"<b>x&amp;\"</b>"}}, "x&amp;&#34;"},
      {"attr plain", attrEscaper, {"x&\"y"}, "x&amp;&#34;y"},
      {"nospace", htmlNospaceEscaper, {"a b=c`d"}, "a&#32;b&#61;c&#96;d"},
      {"nospace bad runes", htmlNospaceEscaper, {"x\xEF\xB7\x90y"}, "x&#xfdd0;y"},
      {"nospace invalid byte",
       htmlNospaceEscaper,
       {"\xFF"
        "ab"},
       "&#xfffd;ab"},
      {"nospace html", htmlNospaceEscaper, {HTML{"<b>a b</b>&amp;"}}, "a&#32;b&amp;"},
      {"comment", commentEscaper, {"anything"}, ""},
  });
}

// "onClick" and "href" consist of letters only and so fail by their attribute type, while "data-x"
// contains a hyphen, which the character check refuses. The typed case shows that a whole
// attribute passes unchecked.
TEST(HTMLEscapers, Names) {
  RunTable({
      {"empty", htmlNameFilter, {""}, "ZgotmplZ"},
      {"event", htmlNameFilter, {"onClick"}, "ZgotmplZ"},
      {"url attr", htmlNameFilter, {"href"}, "ZgotmplZ"},
      {"hyphen", htmlNameFilter, {"data-x"}, "ZgotmplZ"},
      {"plain", htmlNameFilter, {"Title"}, "title"},
      {"typed", htmlNameFilter, {HTMLAttr{"onclick=\"x\""}}, "onclick=\"x\""},
  });
}

// In "specials" only the last escape is followed by a blank: each of the others has a byte after
// it that is neither a hex digit nor a blank, so it cannot be extended. In "decoded" the blank
// ends the escape and is consumed with it, which gives "Ab".
TEST(HTMLEscapers, CSS) {
  RunTable({
      {"tab then hex letter", cssEscaper, {"\ta"}, "\\9 a"},
      {"tab at end", cssEscaper, {"x\t"}, "x\\9 "},
      {"tab then other", cssEscaper, {"\tz"}, "\\9z"},
      {"quote", cssEscaper, {"\"x"}, "\\22x"},
      {"backslash", cssEscaper, {"a\\b"}, "a\\\\b"},
      {"specials", cssEscaper, {"<>{}();:"}, "\\3c\\3e\\7b\\7d\\28\\29\\3b\\3a "},
      {"unchanged", cssEscaper, {"red"}, "red"},
      {"colour", cssValueFilter, {"red"}, "red"},
      {"expression", cssValueFilter, {"eXpReSsIoN"}, "ZgotmplZ"},
      {"moz binding", cssValueFilter, {"-moz-binding"}, "ZgotmplZ"},
      {"escaped expression", cssValueFilter, {"\\65xpression"}, "ZgotmplZ"},
      {"double hyphen", cssValueFilter, {"a--b"}, "ZgotmplZ"},
      {"paren", cssValueFilter, {"url(x)"}, "ZgotmplZ"},
      {"angle", cssValueFilter, {"x</style>"}, "ZgotmplZ"},
      {"decoded", cssValueFilter, {"\\41 b"}, "Ab"},
      {"typed", cssValueFilter, {CSS{"a(b)"}}, "a(b)"},
  });
}

TEST(HTMLEscapers, Script) {
  Object stringer;
  stringer.text = [] { return "from text"; };
  // Has both functions, so the "own json" case proves that json wins. Its result is also
  // rewritten: the blanks go and the angle brackets are escaped.
  Object marshaler;
  marshaler.json = [] { return errors::Result<std::string>{"{ \"a\" : \"<b>\" }", {}}; };
  marshaler.text = [] { return "never used"; };
  Object failing;
  failing.json = [] {
    return errors::Result<std::string>{"", errors::New("broken */ </script> value")};
  };
  Object failingUpper;
  failingUpper.json = [] {
    return errors::Result<std::string>{"", errors::New("</SCRIPT> </ScRiPt <!-- **/ </scrip")};
  };
  Object invalid;
  invalid.json = [] { return errors::Result<std::string>{"{nope", {}}; };
  RunTable({
      {"text", jsValEscaper, {"a\"b<"}, "\"a\\\"b\\u003c\""},
      {"number", jsValEscaper, {42}, " 42 "},
      {"float", jsValEscaper, {1.5}, " 1.5 "},
      {"tiny float", jsValEscaper, {1e-7}, " 1e-7 "},
      {"bool", jsValEscaper, {true}, " true "},
      {"null", jsValEscaper, {Value()}, " null "},
      {"typed js", jsValEscaper, {JS{"f(x)"}}, "f(x)"},
      {"typed jsstr", jsValEscaper, {JSStr{"a\\nb"}}, "\"a\\nb\""},
      {"list", jsValEscaper, {List{1, "x", Value()}}, "[1,\"x\",null]"},
      {"map", jsValEscaper, {Map{{"b", 1}, {"a", List{}}}}, "{\"a\":[],\"b\":1}"},
      {"stringer", jsValEscaper, {stringer}, "\"from text\""},
      {"own json", jsValEscaper, {marshaler}, "{\"a\":\"\\u003cb\\u003e\"}"},
      {"separators", jsValEscaper, {"\xE2\x80\xA8"}, "\"\\u2028\""},
      {"several", jsValEscaper, {1, 2}, "\"1 2\""},
      {"nan", jsValEscaper, {std::nan("")}, " /* json: unsupported value: NaN */null "},
      {"inf",
       jsValEscaper,
       {std::numeric_limits<double>::infinity()},
       " /* json: unsupported value: +Inf */null "},
      {"failing json",
       jsValEscaper,
       {failing},
       " /* json: error calling MarshalJSON: broken * / \\x3C/script> value */null "},
      {"failing json, other cases",
       jsValEscaper,
       {failingUpper},
       " /* json: error calling MarshalJSON: \\x3C/SCRIPT> \\x3C/ScRiPt \\x3C!-- **"
       " / </scrip */null "},
      {"invalid utf8", jsValEscaper, {"\xFF"}, "\"\xEF\xBF\xBD\""},
      {"str", jsStrEscaper, {"a'b\"c\\d/e\nf\xE2\x80\xA9"}, "a\\x27b\\x22c\\\\d\\/e\\nf\\u2029"},
      {"str typed", jsStrEscaper, {JSStr{"a\\x27'"}}, "a\\x27\\x27"},
      {"regexp", jsRegexpEscaper, {"a.b*c(d)"}, "a\\.b\\*c\\(d\\)"},
      {"regexp empty", jsRegexpEscaper, {""}, "(?:)"},
  });
  // Kept out of the table because only the start of the message is checked; the rest is the detail
  // of the parse error.
  std::string invalid_out = jsValEscaper({invalid});
  EXPECT_TRUE(invalid_out.starts_with(" /* json: error calling MarshalJSON: ")) << invalid_out;
}

// The filter cases expect either the unchanged input or the failsafe, as nothing is encoded there.
// The escaper and normalizer cases differ on reserved characters and on "%41": the first turns its
// '%' into "%25", the second keeps it.
TEST(HTMLEscapers, URLs) {
  RunTable({
      {"javascript", urlFilter, {"javascript:alert(1)"}, "#ZgotmplZ"},
      {"upper http", urlFilter, {"HTTP://x"}, "HTTP://x"},
      {"mailto", urlFilter, {"mailto:a@b"}, "mailto:a@b"},
      {"slash first", urlFilter, {"/a:b"}, "/a:b"},
      {"no scheme", urlFilter, {"x.html"}, "x.html"},
      {"typed", urlFilter, {URL{"javascript:x"}}, "javascript:x"},
      {"blank", urlEscaper, {"a b"}, "a%20b"},
      {"escaper encodes reserved", urlEscaper, {"a/b?c=d&e%41"}, "a%2fb%3fc%3dd%26e%2541"},
      {"normalizer keeps reserved", urlNormalizer, {"a/b?c=d%41"}, "a/b?c=d%41"},
      {"normalizer lone percent", urlNormalizer, {"100%"}, "100%25"},
      {"normalizer encodes others", urlNormalizer, {"a b<\xC3\xA9"}, "a%20b%3c%c3%a9"},
      {"typed url normalised", urlEscaper, {URL{"a/b c"}}, "a/b%20c"},
  });
}

TEST(HTMLEscapers, Tables) {
  // Each size is the highest replaced code point plus one, so a new entry at the top of a table
  // has to change the number here.
  EXPECT_EQ(htmlReplacementTable().size, 63u);
  EXPECT_EQ(htmlNormReplacementTable().size, 63u);
  EXPECT_EQ(htmlNospaceReplacementTable().size, 97u);
  EXPECT_EQ(htmlNospaceNormReplacementTable().size, 97u);
  EXPECT_EQ(jsStrReplacementTable().size, 93u);
  EXPECT_EQ(jsStrNormReplacementTable().size, 63u);
  EXPECT_EQ(jsRegexpReplacementTable().size, 126u);
  EXPECT_TRUE(htmlNormReplacementTable().at('&').empty());
  // Comes from the entries shared with the string tables, which the regexp table builds on.
  EXPECT_EQ(jsRegexpReplacementTable().at('+'), "\\x2b");
  EXPECT_EQ(funcMap().size(), 14u);
  // Guards against misspelt names: the maps are linked by strings alone, so the compiler would not
  // notice one that funcMap lacks.
  for (const auto& [name, equiv] : equivEscapers()) EXPECT_TRUE(funcMap().count(name)) << name;
  for (const auto& [name, set] : redundantFuncs()) {
    EXPECT_TRUE(funcMap().count(name)) << name;
    for (auto r : set) EXPECT_TRUE(funcMap().count(r)) << r;
  }
  EXPECT_EQ(specialForms().at("RC"), -3);
  EXPECT_TRUE(std::regex_search("1.0-rc", versionPatterns().signs));
  EXPECT_TRUE(std::regex_search("1..2", versionPatterns().multipleDots));
}

// An object's error comes before its text, and an empty reference prints as <nil>. Large floats
// switch to an exponent: 1e6 gives "1e+06", while 123456.0 prints in full.
TEST(HTMLEscapers, Sprint) {
  Object err;
  err.error = [] { return "boom"; };
  err.text = [] { return "not this"; };
  EXPECT_EQ(Sprint({1, 2.5, "x", true, Map{{"k", "v"}}, List{1, "a"}}),
            "1 2.5xtrue map[k:v] [1 a]");
  EXPECT_EQ(Sprint({err, Ref()}), "boom <nil>");
  EXPECT_EQ(Sprint({1e6, 123456.0}), "1e+06 123456");
  // References are followed through both levels and the type survives. Two typed values together
  // count as plain, which is why the escapers then treat them in full.
  auto [s, t] = stringify({MakeRef(MakeRef(JSStr{"q"}))});
  EXPECT_EQ(s, "q");
  EXPECT_EQ(t, contentTypeJSStr);
  EXPECT_EQ(stringify({HTML{"a"}, HTML{"b"}}).type, contentTypePlain);
}

}  // namespace
}  // namespace libs::utils
