/*
 * Checks the step functions that carry an HTML escaper's Context through tag, attribute, JS, CSS,
 * comment and URL text. A step takes a Context and the text ahead and returns a Transition: the
 * next Context and the number of bytes consumed. Bad input comes back as stateError with err set,
 * while a call in the wrong state ends the process. The step for CSS strings is also compared with
 * a slower reference kept here.
 */
#include "libs/utils/html_transition.h"

#include <gtest/gtest.h>

namespace libs::utils {
namespace {

// The other fields keep their defaults, so a JS context made here has jsCtxRegexp: a slash at its
// start opens a regexp.
Context StateCtx(State s) {
  Context c;
  c.state = s;
  return c;
}

TEST(HTMLContext, Strings) {
  EXPECT_EQ(Context{}.String(),
            "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}");
  Context c;
  c.state = stateError;
  c.err = errorf(ErrBadHTML, "bad");
  EXPECT_EQ(c.String(),
            "{stateError delimNone urlPartNone jsCtxRegexp attrNone elementNone htmlctx: bad}");
  EXPECT_EQ(String(static_cast<State>(24)), "illegal state 24");
  EXPECT_EQ(String(static_cast<Delim>(4)), "illegal delim 4");
  EXPECT_EQ(String(static_cast<URLPart>(9)), "illegal urlPart 9");
  EXPECT_EQ(String(static_cast<JSCtx>(3)), "illegal jsCtx 3");
  EXPECT_EQ(String(static_cast<Attr>(4)), "illegal attr 4");
  EXPECT_EQ(String(static_cast<Element>(5)), "illegal element 5");
  EXPECT_EQ(String(stateCSSLineCmt), "stateCSSLineCmt");
  EXPECT_EQ(String(delimSpaceOrTagEnd), "delimSpaceOrTagEnd");

  Error e{ErrBadHTML, "tmpl", 3, "oops"};
  EXPECT_EQ(e.Text(), "htmlctx:tmpl:3: oops");
  e.Line = 0;
  EXPECT_EQ(e.Text(), "htmlctx:tmpl: oops");
  e.Name.clear();
  EXPECT_EQ(e.Text(), "htmlctx: oops");
}

TEST(HTMLTransition, NextJSCtx) {
  struct Case {
    const char* s;
    JSCtx want;
  };
  // The last token decides. An odd run of plus signs ends in a binary operator, so x+++ reads as
  // x++ and + and a regexp may follow, while x++ is a finished value. The dot in 42. belongs to
  // the number, the one in x. does not. Keywords must be whole words: return gives jsCtxRegexp,
  // returnx does not.
  const Case cases[] = {
      {";", jsCtxRegexp},
      {"x", jsCtxDivOp},
      {"x ", jsCtxDivOp},
      {"x\t\n\r\f ", jsCtxDivOp},
      {"return", jsCtxRegexp},
      {"x.return", jsCtxRegexp},
      {"returnx", jsCtxDivOp},
      {"typeof", jsCtxRegexp},
      {"x+", jsCtxRegexp},
      {"x++", jsCtxDivOp},
      {"x+++", jsCtxRegexp},
      {"x-", jsCtxRegexp},
      {"x--", jsCtxDivOp},
      {"42.", jsCtxDivOp},
      {"x.", jsCtxRegexp},
      {".", jsCtxRegexp},
      {"(", jsCtxRegexp},
      {")", jsCtxDivOp},
      {"]", jsCtxDivOp},
      {"}", jsCtxRegexp},
      {"!", jsCtxRegexp},
      {"$x", jsCtxDivOp},
      {"_in", jsCtxDivOp},
      {"a in", jsCtxRegexp},
      {"x\xE2\x80\xA8", jsCtxDivOp},
      {"=\xE2\x80\xA9 ", jsCtxRegexp},
  };
  // Passing jsCtxUnknown as the preceding context keeps an expected value from being just that
  // argument handed back, which is what text without a token gives.
  for (const auto& c : cases) EXPECT_EQ(nextJSCtx(c.s, jsCtxUnknown), c.want) << c.s;
  EXPECT_EQ(nextJSCtx("   ", jsCtxUnknown), jsCtxUnknown);
  EXPECT_EQ(nextJSCtx("", jsCtxDivOp), jsCtxDivOp);
}

TEST(HTMLTransition, AttrType) {
  struct Case {
    const char* name;
    ContentType want;
  };
  // A data- prefix or a namespace is looked past, so data-href and svg:style are typed as href and
  // style, but xmlns:foo is a URL by its prefix. Other cases show patterns: a leading on gives JS,
  // and src, uri or url within a name gives a URL.
  const Case cases[] = {
      {"alt", contentTypePlain},      {"ALT", contentTypePlain},
      {"style", contentTypeCSS},      {"srcdoc", contentTypeHTML},
      {"href", contentTypeURL},       {"data-href", contentTypeURL},
      {"data-foo", contentTypePlain}, {"xmlns", contentTypeURL},
      {"xmlns:foo", contentTypeURL},  {"xlink:href", contentTypeURL},
      {"svg:style", contentTypeCSS},  {"onclick", contentTypeJS},
      {"data-onload", contentTypeJS}, {"imgsrc", contentTypeURL},
      {"myuri", contentTypeURL},      {"fooURL", contentTypeURL},
      {"value", contentTypeUnsafe},   {"http-equiv", contentTypeUnsafe},
      {"unknown", contentTypePlain},  {"wrap", contentTypePlain},
      {"xmlns", contentTypeURL},
  };
  for (const auto& c : cases) EXPECT_EQ(attrType(c.name), c.want) << c.name;
}

TEST(HTMLTransition, DecodeCSS) {
  // The fields are std::string because one expected value starts with a NUL byte, where a C string
  // would end.
  struct Case {
    std::string in;
    std::string want;
  };
  // An escape takes at most six hex digits and then one white space, with \r\n counted as one. So
  // \000000a gives NUL and a plain a, and \1234\n\n5 keeps its second newline.
  const Case cases[] = {
      {"", ""},
      {"foo", "foo"},
      {"foo\\", "foo"},
      {"foo\\\\", "foo\\"},
      {"\\", ""},
      {"\\A", "\n"},
      {"\\a", "\n"},
      {"\\0a", "\n"},
      {"\\00000a", "\n"},
      {"\\000000a", std::string("\0a", 2)},
      {"\\1234 5",
       "\xE1\x88\xB4"
       "5"},
      {"\\1234\r\n5",
       "\xE1\x88\xB4"
       "5"},
      {"\\1234\n\n5", "\xE1\x88\xB4\n5"},
      {"\\1234\t5",
       "\xE1\x88\xB4"
       "5"},
      {"\\110000",
       "\xF0\x91\x80\x80"
       "0"},                       // past U+10FFFF: the last digit stays text
      {"\\d800", "\xEF\xBF\xBD"},  // a surrogate has no UTF-8 form
      {"\\dfff x",
       "\xEF\xBF\xBD"
       "x"},
      {"\\\xC3\xA9t", "\xC3\xA9t"},
      {"a\\\"b", "a\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCSS(c.in), c.want) << c.in;
}

TEST(HTMLTransition, EndsWithCSSKeyword) {
  EXPECT_TRUE(endsWithCSSKeyword("url", "url"));
  EXPECT_TRUE(endsWithCSSKeyword("background: URL", "url"));
  EXPECT_TRUE(endsWithCSSKeyword(":url", "url"));
  // A letter, a hyphen or a non-ASCII character before the keyword makes it the tail of a longer
  // name.
  EXPECT_FALSE(endsWithCSSKeyword("myurl", "url"));
  EXPECT_FALSE(endsWithCSSKeyword("-url", "url"));
  EXPECT_FALSE(endsWithCSSKeyword("\xC3\xA9url", "url"));
  EXPECT_FALSE(endsWithCSSKeyword("ur", "url"));
}

TEST(HTMLTransition, ScriptAndStyle) {
  auto js = StateCtx(stateJS);
  EXPECT_EQ(tJS(js, "x = \"").ctx.state, stateJSDqStr);
  EXPECT_EQ(tJS(js, "x = '").ctx.state, stateJSSqStr);
  EXPECT_EQ(tJS(js, "x = /re/").ctx.state, stateJSRegexp);
  auto t = tJS(js, "x // c");
  EXPECT_EQ(t.ctx.state, stateJSLineCmt);
  EXPECT_EQ(t.consumed, 4u);
  // The slash follows a value, so it divides. The step reports the context just after that
  // operator, where an operand is due; reading b as well would give jsCtxDivOp.
  t = tJS(js, "a / b");
  EXPECT_EQ(t.ctx.state, stateJS);
  EXPECT_EQ(t.ctx.jsCtx, jsCtxRegexp);
  js.jsCtx = jsCtxUnknown;
  t = tJS(js, "/x");
  EXPECT_EQ(t.ctx.state, stateError);
  EXPECT_EQ(t.ctx.err->ErrorCode, ErrSlashAmbig);
  EXPECT_EQ(t.ctx.err->Description, "'/' could start a division or regexp: \"/x\"");

  auto re = StateCtx(stateJSRegexp);
  // A slash between brackets does not close the regexp, so it ends at the second one: a[/]b/ is 6
  // bytes. A finished regexp is a value, hence jsCtxDivOp.
  t = tJSDelimited(re, "a[/]b/c");
  EXPECT_EQ(t.ctx.state, stateJS);
  EXPECT_EQ(t.ctx.jsCtx, jsCtxDivOp);
  EXPECT_EQ(t.consumed, 6u);
  t = tJSDelimited(re, "a[b");
  EXPECT_EQ(t.ctx.err->Description, "unfinished JS regexp charset: \"a[b\"");
  t = tJSDelimited(StateCtx(stateJSDqStr), "ab\\");
  EXPECT_EQ(t.ctx.err->Description, "unfinished escape sequence in JS string: \"ab\\\\\"");

  // A line comment stops before its terminator and leaves it unread, so 3 bytes are consumed; the
  // block comment below takes its terminator with it, which also makes 3.
  t = tLineCmt(StateCtx(stateJSLineCmt), "abc\xE2\x80\xA8x");
  EXPECT_EQ(t.ctx.state, stateJS);
  EXPECT_EQ(t.consumed, 3u);
  t = tLineCmt(StateCtx(stateCSSLineCmt), "abc\fx");
  EXPECT_EQ(t.ctx.state, stateCSS);
  EXPECT_EQ(t.consumed, 3u);
  t = tBlockCmt(StateCtx(stateCSSBlockCmt), "x*/y");
  EXPECT_EQ(t.ctx.state, stateCSS);
  EXPECT_EQ(t.consumed, 3u);

  auto css = StateCtx(stateCSS);
  EXPECT_EQ(tCSS(css, "a { b: url( \"").ctx.state, stateCSSDqURL);
  EXPECT_EQ(tCSS(css, "a { b: url('").ctx.state, stateCSSSqURL);
  // Without a quote the step stops right after the parenthesis, at byte 11, and leaves x to
  // stateCSSURL.
  t = tCSS(css, "a { b: url(x");
  EXPECT_EQ(t.ctx.state, stateCSSURL);
  EXPECT_EQ(t.consumed, 11u);
  EXPECT_EQ(tCSS(css, "a { b: myurl(x").ctx.state, stateCSS);
  EXPECT_EQ(tCSS(css, "a / b").ctx.state, stateCSS);
  EXPECT_EQ(tCSS(css, "a /* b").ctx.state, stateCSSBlockCmt);
}

TEST(HTMLTransition, URLParts) {
  Context u = StateCtx(stateURL);
  EXPECT_EQ(tURL(u, "   ").ctx.urlPart, urlPartNone);
  EXPECT_EQ(tURL(u, "http://x").ctx.urlPart, urlPartPreQuery);
  EXPECT_EQ(tURL(u, "x?y").ctx.urlPart, urlPartQueryOrFrag);
  u.urlPart = urlPartQueryOrFrag;
  EXPECT_EQ(tURL(u, "x").ctx.urlPart, urlPartQueryOrFrag);
}

// tCSSStr as first written: after every escape, decode the whole value read
// so far again. The incremental form must agree with it.
Transition ReferenceCSSStr(const Context& c, std::string_view s) {
  // An unquoted URL ends at white space or a closing parenthesis, the other states at their own
  // quote. The backslash is in each set so that the search also stops at escapes.
  std::string_view endAndEsc = c.state == stateCSSURL ? std::string_view("\\\t\n\f\r )", 7)
                               : (c.state == stateCSSDqStr || c.state == stateCSSDqURL) ? "\\\""
                                                                                        : "\\'";
  Context cur = c;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(endAndEsc, k);
    if (i == std::string_view::npos) return {tURL(cur, decodeCSS(s.substr(k))).ctx, s.size()};
    if (s[i] != '\\') {
      cur.state = stateCSS;
      return {cur, i + 1};
    }
    i++;
    // A placeholder: the test passes over inputs that tCSSStr rejects before it compares results.
    if (i == s.size()) return {Context{}, 0};
    // Decodes from the start of s through the byte after the backslash. For \3f that is \3, and
    // the f is fed later as plain text.
    cur = tURL(cur, decodeCSS(s.substr(0, i + 1))).ctx;
    k = i + 1;
  }
}

TEST(HTMLTransition, CSSStrIncrementalMatchesRedecoding) {
  // Values cut inside escapes: "\3" of "\3f" decodes to U+0003 in the prefix
  // but to '?' once the next digit is read.
  const char* values[] = {
      "\\3f",         "\\3f x",      "a\\3f", "\\23 x", "\\3 f",    "  \\20 ",     "\\20\\20",
      "\\41\\3f\\20", "x\\\\y",      "\\'q",  "\\\"#",  "\\000023", "\\00003f0",   "\\3\\f",
      " \\\t ",       "\\3f\")rest", "\\20)", "a\\3",   "\\e9\\3F", "\\\xC3\xA9?",
  };
  // One value can end in different places: \3f")rest closes at the quote in the double-quoted
  // states and at the parenthesis in stateCSSURL.
  for (State st : {stateCSSDqStr, stateCSSSqStr, stateCSSDqURL, stateCSSSqURL, stateCSSURL}) {
    for (URLPart start : {urlPartNone, urlPartPreQuery}) {
      for (const char* v : values) {
        Context c = StateCtx(st);
        c.urlPart = start;
        Transition got = tCSSStr(c, v);
        Transition want = ReferenceCSSStr(c, v);
        if (got.ctx.state == stateError) continue;
        EXPECT_EQ(got.ctx.String(), want.ctx.String()) << String(st) << " " << v;
        EXPECT_EQ(got.consumed, want.consumed) << String(st) << " " << v;
      }
    }
  }
  auto t = tCSSStr(StateCtx(stateCSSDqStr), "ab\\");
  EXPECT_EQ(t.ctx.err->Description, "unfinished escape sequence in CSS string: \"ab\\\\\"");
}

TEST(HTMLTransition, TagsAndAttributes) {
  auto [end, el] = eatTagName("Script>", 0);
  EXPECT_EQ(end, 6u);
  EXPECT_EQ(el, elementScript);
  // A hyphen or colon counts just when a name character follows, so the last hyphen is left out. A
  // name cannot start with a digit, so 1a ends where it began.
  EXPECT_EQ(eatTagName("a-b:c-", 0).first, 5u);
  EXPECT_EQ(eatTagName("1a", 0).first, 0u);
  auto attr = eatAttrName("ab\"cd", 0);
  ASSERT_TRUE(attr.err);
  EXPECT_EQ(attr.err->Description, "\"\\\"\" in attribute name: \"ab\\\"cd\"");
  EXPECT_EQ(eatWhiteSpace(" \t\n\f\rx", 0), 5u);
  EXPECT_EQ(eatWhiteSpace("  ", 0), 2u);

  auto t = tTag(Context{}, " =x");
  EXPECT_EQ(t.ctx.state, stateError);
  EXPECT_EQ(t.ctx.err->Description, "expected space, attr name, or end of tag, but got \"=x\"");
  t = tTag(Context{}, " onclick=");
  EXPECT_EQ(t.ctx.state, stateAfterName);
  EXPECT_EQ(t.ctx.attr, attrScript);
  // Continues from the context tTag returned: the quote becomes the delimiter, and attrScript
  // turns into stateJS and is cleared.
  t = tBeforeValue(t.ctx, "'x");
  EXPECT_EQ(t.ctx.state, stateJS);
  EXPECT_EQ(t.ctx.delim, delimSingleQuote);
  EXPECT_EQ(t.ctx.attr, attrNone);
}

// Each statement runs in a child process, which must die with the given text on its error output.
TEST(HTMLTransitionDeathTest, WrongStatesAreProgrammingErrors) {
  EXPECT_DEATH(tBlockCmt(StateCtx(stateText), "*/"), "stateText");
  EXPECT_DEATH(tLineCmt(StateCtx(stateJS), "\n"), "stateJS");
  EXPECT_DEATH(tCSSStr(StateCtx(stateCSS), "x"), "stateCSS");
  EXPECT_DEATH(hexDecode("zz"), "Bad hex digit in \"zz\"");
}

TEST(HTMLTransition, CSSStrLinearInEscapes) {
  // Many escapes in one value: re-decoding the prefix at each would take the
  // square of this length.
  std::string v;
  // Makes 600000 bytes; decoding the prefix at each escape would read about 60 billion. No check
  // measures time, so a return to that would show as a slow test.
  for (int i = 0; i < 200000; i++) v += "\\41";
  auto t = tCSSStr(StateCtx(stateCSSDqStr), v);
  EXPECT_EQ(t.ctx.urlPart, urlPartPreQuery);
  EXPECT_EQ(t.consumed, v.size());
}

}  // namespace
}  // namespace libs::utils
