#include "libs/utils/html_strip.h"

#include <gtest/gtest.h>

namespace libs::utils {
namespace {

TEST(StripTags, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, World!", "Hello, World!"},
      {"foo&amp;bar", "foo&amp;bar"},
      {"1 < 2 and 3<4", "1 < 2 and 3<4"},  // '<' before a blank or digit is text
      {"a</", "a</"},
      {"a<!-- comment -->b", "ab"},
      {"<b>&amp;rsquo;s</b> <script>alert('x')</script>", "&amp;rsquo;s "},
      {"<a title=\"x>y\">link</a> after", "link after"},
      {"<a href=foo>link</a> after", "link after"},
      {"<a href=foo\tclass=x>link</a>", "link"},
      {"<script>var a = 1;</SCRIPT>after", "after"},
      {"<style>p { color: red }</stylex>after", "after"},
      {"<title>Tom & Jerry &amp; co</title>!", "Tom & Jerry &amp; co!"},
      {"<title>no end & more", "no end & more"},
      {"<script>no end", ""},
      {"<textarea>x<y</textarea>", "x"},
      {"<title>x<y</title>z", "xz"},
      {"a<b =c>d", "a"},
      {"a<b c\"d>e", "a"},
      {"x<b title=\"never closed>y", "x"},
      {"<p>one</p><p>two</p>", "onetwo"},
      {"<br/>text", "text"},
      {"<!-- unterminated", ""},
      {"<my-tag x:y=1>t</my-tag>", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTags(c.in), c.want) << c.in;
}

TEST(StripTags, LinearOnTagSoup) {
  // A large soup of tags and attributes must come through in one pass; a
  // quadratic scan would not finish this in any reasonable time.
  std::string soup;
  for (int i = 0; i < 20000; i++) soup += "<a href='x' title=\"y\">t</a><!--c-->";
  std::string out = StripTags(soup);
  EXPECT_EQ(out.size(), 20000u);
}

}  // namespace
}  // namespace libs::utils
