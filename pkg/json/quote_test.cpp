/*
 * Checks quoting against a table of inputs and exact outputs, in both the plain and the HTML form,
 * and then UTF-8 validation and repair on broken sequences.
 */
#include "pkg/json/quote.h"

#include <gtest/gtest.h>

namespace sharesrv::json {
namespace {

TEST(AppendQuoted, Table) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"l1\nl2\r\t", false, R"("l1\nl2\r\t")"},
      {std::string("\x01\x1f", 2), false, R"("\u0001\u001f")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"x\u2028y\u2029", true, R"("x\u2028y\u2029")"},
      {"x\u2028y", false, "\"x\u2028y\""},
      {"\xff"
       "ok",
       false, "\"\xEF\xBF\xBDok\""},
      {"\xe4\xb8", false, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut multi-byte
      {"中文", true, "\"中文\""},
      // Runs of plain bytes around every kind of escape keep their order.
      {"ab\"cd\\ef\ngh\x01ij中k\xffl<m", true,
       R"("ab\"cd\\ef\ngh\u0001ij)"
       "中k\xEF\xBF\xBDl"
       R"(\u003cm")"},
      {"", false, R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // AppendQuoted adds to what is there, so each case starts from an empty string.
    AppendQuoted(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(UTF8, ValidityAndRepair) {
  EXPECT_TRUE(IsValidUTF8("héllo 中"));
  // C0 already fails as a lead byte, before AF is looked at.
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  // Only the bad byte is replaced; its neighbours stay.
  EXPECT_EQ(ValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace sharesrv::json
