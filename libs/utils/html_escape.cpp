/*
 * Turns values into text for one spot of a page. Apart from commentEscaper and jsValEscaper, the
 * escapers flatten their arguments with stringify, and several let the content type it reports
 * decide how much still has to be escaped. The text then passes through a constant table indexed
 * by code point or, for URLs, a switch over bytes. The "Norm" tables leave out the character that
 * begins an escape, so text already escaped is not escaped twice. Filters judge the value instead
 * and give the failsafe text when it fails. Script values go through JSON, and the maps further
 * down bind the escapers to their names.
 */
#include "libs/utils/html_escape.h"

#include <array>

#include "libs/utils/html_strip.h"
#include "libs/utils/html_transition.h"

namespace libs::utils {
namespace {

// N is one more than the highest code point replaced: '>' is 62, so the tables ending there have
// 63 entries, and '}' is 125, which gives 126. When adding a higher character, raise N too; an
// index past the end in a constant initializer does not compile.
template <size_t N>
struct Table {
  std::array<std::string_view, N> e{};
  constexpr Table& set(char32_t r, std::string_view v) {
    e[r] = v;
    return *this;
  }
  // The view only points at the entries, so the table must outlive it. The tables handed out below
  // are namespace-level constants and last for the whole run.
  ReplacementTable view() const { return ReplacementTable{e.data(), N}; }
};

constexpr auto kHTML = Table<63>{}
                           .set(0, "\xEF\xBF\xBD")
                           .set('"', "&#34;")
                           .set('&', "&amp;")
                           .set('\'', "&#39;")
                           .set('+', "&#43;")
                           .set('<', "&lt;")
                           .set('>', "&gt;");
// An empty entry means "keep", so clearing '&' leaves existing references alone: "&amp;" stays as
// it is, where kHTML would give "&amp;amp;".
constexpr auto kHTMLNorm = Table<63>{kHTML}.set('&', "");

// For values without quotes around them. Blanks and '>' would end such a value, so they become
// references, together with '=' and '`'. The highest entry is '`' at 96.
constexpr auto kHTMLNospace = Table<97>{}
                                  .set(0, "&#xfffd;")
                                  .set('\t', "&#9;")
                                  .set('\n', "&#10;")
                                  .set('\v', "&#11;")
                                  .set('\f', "&#12;")
                                  .set('\r', "&#13;")
                                  .set(' ', "&#32;")
                                  .set('"', "&#34;")
                                  .set('&', "&amp;")
                                  .set('\'', "&#39;")
                                  .set('+', "&#43;")
                                  .set('<', "&lt;")
                                  .set('=', "&#61;")
                                  .set('>', "&gt;")
                                  .set('`', "&#96;");
constexpr auto kHTMLNospaceNorm = Table<97>{kHTMLNospace}.set('&', "");

// The entries shared by the three script tables. N must be at least 63 to hold '>'. The backslash
// is missing on purpose: each table decides for itself whether to double it.
template <size_t N>
constexpr Table<N> JSStrEntries() {
  Table<N> t;
  t.set(0, "\\0")
      .set('\t', "\\t")
      .set('\n', "\\n")
      .set('\v', "\\x0b")  // "\v" is "v" in some engines
      .set('\f', "\\f")
      .set('\r', "\\r")
      .set('"', "\\x22")
      .set('&', "\\x26")
      .set('\'', "\\x27")
      .set('+', "\\x2b")
      .set('/', "\\/")
      .set('<', "\\x3c")
      .set('>', "\\x3e");
  return t;
}
constexpr auto kJSStr = JSStrEntries<93>().set('\\', "\\\\");
// Without a backslash entry, escapes already in the text survive: in a\x27' only the bare quote
// changes, which gives a\x27\x27.
constexpr auto kJSStrNorm = JSStrEntries<63>();
// '+' and '/' are special in a regular expression too, but the shared entries already cover them.
constexpr auto kJSRegexp = JSStrEntries<126>()
                               .set('\\', "\\\\")
                               .set('$', "\\$")
                               .set('(', "\\(")
                               .set(')', "\\)")
                               .set('*', "\\*")
                               .set('-', "\\-")
                               .set('.', "\\.")
                               .set('?', "\\?")
                               .set('[', "\\[")
                               .set(']', "\\]")
                               .set('^', "\\^")
                               .set('{', "\\{")
                               .set('|', "\\|")
                               .set('}', "\\}");

// Apart from the doubled backslash these are hex escapes of varying length, with nothing to mark
// their end. cssEscaper adds the blank that ends them, so the table must not be used without that
// step.
constexpr auto kCSS = Table<126>{}
                          .set(0, "\\0")
                          .set('\t', "\\9")
                          .set('\n', "\\a")
                          .set('\f', "\\c")
                          .set('\r', "\\d")
                          .set('"', "\\22")
                          .set('&', "\\26")
                          .set('\'', "\\27")
                          .set('(', "\\28")
                          .set(')', "\\29")
                          .set('+', "\\2b")
                          .set('/', "\\2f")
                          .set(':', "\\3a")
                          .set(';', "\\3b")
                          .set('<', "\\3c")
                          .set('>', "\\3e")
                          .set('\\', "\\\\")
                          .set('{', "\\7b")
                          .set('}', "\\7d");

std::string lowercasedASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends `v` in lower-case hex, at least `width` digits. By hand rather
// than with fmt: formatting into a string's back inserter compiles fmt's
// whole engine for that iterator, a third of this file's build time.
void appendHex(std::string& out, uint32_t v, int width) {
  // Eight digits hold any 32-bit value. They are collected lowest first and written out backwards;
  // the do loop makes zero come out as "0" and not as nothing. With width 2 the value 0xA gives
  // "0a".
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  for (int i = n; i < width; i++) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// Whether `s` begins with `prefix` (lower case) in any ASCII letter case.
bool startsWithFoldASCII(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

ReplacementTable htmlReplacementTable() {
  return kHTML.view();
}
ReplacementTable htmlNormReplacementTable() {
  return kHTMLNorm.view();
}
ReplacementTable htmlNospaceReplacementTable() {
  return kHTMLNospace.view();
}
ReplacementTable htmlNospaceNormReplacementTable() {
  return kHTMLNospaceNorm.view();
}
ReplacementTable jsStrReplacementTable() {
  return kJSStr.view();
}
ReplacementTable jsStrNormReplacementTable() {
  return kJSStrNorm.view();
}
ReplacementTable jsRegexpReplacementTable() {
  return kJSRegexp.view();
}

// `written` marks how much of the input has already reached `b`; unchanged stretches are copied in
// one go when the next replacement comes. For "a<b" the '<' at 1 appends "a" and "&lt;" and sets
// `written` to 2, and the tail "b" follows after the loop.
std::string htmlReplacer(std::string_view s, ReplacementTable table, bool badRunes) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    std::string_view repl = table.at(r);
    if (!repl.empty()) {
      b.append(s.substr(written, i - written));
      b.append(repl);
      // U+FFFD lies in the second range, so without badRunes an undecodable byte comes out as
      // "&#xfffd;". With badRunes it stays in the text as it came.
      written = i + w;
    } else if (!badRunes && ((0xFDD0 <= r && r <= 0xFDEF) || (0xFFF0 <= r && r <= 0xFFFF))) {
      b.append(s.substr(written, i - written));
      b.append("&#x");
      appendHex(b, static_cast<uint32_t>(r), 1);
      b.push_back(';');
      written = i + w;
    }
    i += w;
  }
  // A replacement moves `written` past at least one byte, so zero means that nothing was replaced,
  // also for empty input.
  if (written == 0) return std::string(s);
  b.append(s.substr(written));
  return b;
}

std::string replace(std::string_view s, ReplacementTable table) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    std::string_view repl = table.at(r);
    // Both separators lie past the end of the script tables, so the lookup finds nothing for them.
    // JavaScript counts them as line terminators, hence the escape whichever table is in use.
    if (repl.empty() && r == 0x2028) repl = "\\u2028";
    if (repl.empty() && r == 0x2029) repl = "\\u2029";
    if (!repl.empty()) {
      b.append(s.substr(written, i - written));
      b.append(repl);
      written = i + w;
    }
    i += w;
  }
  if (written == 0) return std::string(s);
  b.append(s.substr(written));
  return b;
}

// Only a single HTML value passes untouched. Several values together are reported as plain text,
// even if each is HTML, and are escaped in full.
std::string htmlEscaper(const Args& args) {
  auto [s, t] = stringify(args);
  if (t == contentTypeHTML) return s;
  return htmlReplacer(s, htmlReplacementTable(), true);
}

// Typed HTML keeps its references, but its tags are escaped, since a text-only element would show
// them as text anyway: "a&amp;<b>" becomes "a&amp;&lt;b&gt;".
std::string rcdataEscaper(const Args& args) {
  auto [s, t] = stringify(args);
  if (t == contentTypeHTML) return htmlReplacer(s, htmlNormReplacementTable(), true);
  return htmlReplacer(s, htmlReplacementTable(), true);
}

// Tags have no meaning in an attribute value, so typed HTML loses them first. The references that
// remain are kept, and quotes are still escaped so that they cannot end the value.
std::string attrEscaper(const Args& args) {
  auto [s, t] = stringify(args);
  if (t == contentTypeHTML) return htmlReplacer(StripTags(s), htmlNormReplacementTable(), true);
  return htmlReplacer(s, htmlReplacementTable(), true);
}

std::string htmlNospaceEscaper(const Args& args) {
  auto [s, t] = stringify(args);
  if (t == contentTypeHTML) {
    return htmlReplacer(StripTags(s), htmlNospaceNormReplacementTable(), false);
  }
  return htmlReplacer(s, htmlNospaceReplacementTable(), false);
}

std::string commentEscaper(const Args&) {
  return std::string();
}

// The order matters: typed attributes return before any check, and the name is lowered before
// attrType and the loop, which accepts only lower-case letters and digits. "Title" gives "title".
std::string htmlNameFilter(const Args& args) {
  auto [s, t] = stringify(args);
  if (t == contentTypeHTMLAttr) return s;
  if (s.empty()) return std::string(filterFailsafe);
  s = lowercasedASCII(s);
  // A name whose value would be a script, a style, a URL or another special type is refused,
  // because a value escaped as plain text does not suit it. "onClick" fails here although it is
  // all letters.
  if (attrType(s) != contentTypePlain) return std::string(filterFailsafe);
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::string(filterFailsafe);
  }
  return s;
}

std::string cssEscaper(const Args& args) {
  std::string s = stringify(args).text;
  std::string b;
  size_t written = 0;
  ReplacementTable table{kCSS.e.data(), kCSS.e.size()};
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(std::string_view(s).substr(i));
    std::string_view repl = table.at(r);
    // `i` moves on before the test, so the code point just read starts at i - w.
    i += w;
    if (repl.empty()) continue;
    b.append(s, written, i - w - written);
    b.append(repl);
    // `written` is now also the index of the next input byte, which the check below looks at. Tab
    // then 'a' gives "\9 a", since "\9a" would be another character, while tab then 'z' needs no
    // blank. At the end of the input the blank is added because whatever follows in the page is
    // unknown here.
    written = i;
    // A blank ends a hex escape that something could otherwise extend.
    if (repl != "\\\\" && (written == s.size() || isHex(s[written]) || isCSSSpace(s[written]))) {
      b += ' ';
    }
  }
  if (written == 0) return s;
  b.append(s, written);
  return b;
}

// The checks run on the decoded text, so an escape cannot hide a word: "\65xpression" is seen as
// "expression". An accepted value is also returned decoded.
std::string cssValueFilter(const Args& args) {
  auto [s, t] = stringify(args);
  if (t == contentTypeCSS) return s;
  std::string b = decodeCSS(s);
  std::string id;
  for (size_t i = 0; i < b.size(); i++) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      // Angle brackets could close the style element around the value.
      case '<':
      case '>':
        return std::string(filterFailsafe);
      case '-':
        // Two hyphens in a row are refused anywhere in the value; the test on `i` keeps the first
        // byte from looking before the start.
        if (i != 0 && b[i - 1] == '-') return std::string(filterFailsafe);
        break;  // hyphens are not gathered
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_') {
          id += c;
        }
        break;
    }
  }
  // `id` joins the letters, digits and underscores of the whole value, so characters in between do
  // not break up a forbidden word: "-moz-binding" gives "mozbinding", and "exp ression" is caught
  // too.
  id = lowercasedASCII(id);
  if (id.find(expressionBytes) != std::string::npos ||
      id.find(mozBindingBytes) != std::string::npos) {
    return std::string(filterFailsafe);
  }
  return b;
}

// A single typed JS value is returned as it is, and a JSStr only gets its quotes, so its text must
// already be escaped. Several values are printed into one text and encoded as one string: 1 and 2
// give "1 2" in quotes.
std::string jsValEscaper(const Args& args) {
  Value a;
  if (args.size() == 1) {
    a = indirectToJSONMarshaler(args[0]);
    if (const JS* js = a.get<JS>()) return js->text;
    if (const JSStr* str = a.get<JSStr>()) return "\"" + str->text + "\"";
    // An object with its own json keeps it for MarshalJSON. Only without one does its text stand
    // in, which is then encoded as a string.
    if (const Object* o = a.get<Object>(); o != nullptr && !o->json && o->text)
      a = Value(o->text());
  } else {
    Args plain;
    plain.reserve(args.size());
    for (const auto& v : args) plain.push_back(indirectToJSONMarshaler(v));
    a = Value(Sprint(plain));
  }
  auto [b, err] = MarshalJSON(a);
  if (err) {
    // The error goes into the page inside a comment: nothing in it may end
    // the comment ("*/" becomes "* /") or the script element around it. The
    // HTML parser ends a script element at "</script" in any letter case and
    // enters its escaped state at "<!--": their '<' is written as \x3C, the
    // rest kept as it came.
    std::string text = err.Text();
    std::string safe;
    safe.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
      std::string_view rest = std::string_view(text).substr(i);
      if (rest.starts_with("*/")) {
        safe += "* ";
      } else if (rest.starts_with("<!--") || startsWithFoldASCII(rest, "</script")) {
        safe += "\\x3C";
      } else {
        safe += text[i];
      }
    }
    // The null after the comment leaves an expression in the script, so the code around the value
    // still parses.
    return " /* " + safe + " */null ";
  }
  if (b.empty()) return " null ";
  // Characters that would merge with a word next to the value. If either end has one, both sides
  // get a blank: 42 becomes " 42 " and cannot run into a preceding "return". A quoted string or a
  // list needs none.
  auto edge = [](char c) {
    return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
  };
  // The separators are valid in JSON but end lines in script.
  std::string out;
  out.reserve(b.size() + 2);
  bool pad = edge(b.front()) || edge(b.back());
  if (pad) out += ' ';
  for (size_t i = 0; i < b.size(); i++) {
    std::string_view rest = std::string_view(b).substr(i);
    if (rest.starts_with("\xE2\x80\xA8")) {
      out += "\\u2028";
      // A separator takes three bytes in UTF-8: two are skipped here and the third by the loop.
      i += 2;
    } else if (rest.starts_with("\xE2\x80\xA9")) {
      out += "\\u2029";
      i += 2;
    } else {
      out += b[i];
    }
  }
  if (pad) out += ' ';
  return out;
}

std::string jsStrEscaper(const Args& args) {
  auto [s, t] = stringify(args);
  if (t == contentTypeJSStr) return replace(s, jsStrNormReplacementTable());
  return replace(s, jsStrReplacementTable());
}

// The content type is ignored, so a typed script string is escaped in full as well.
std::string jsRegexpEscaper(const Args& args) {
  std::string s = replace(stringify(args).text, jsRegexpReplacementTable());
  if (s.empty()) return "(?:)";  // an empty regexp would read as a line comment
  return s;
}

std::string urlFilter(const Args& args) {
  auto [s, t] = stringify(args);
  if (t == contentTypeURL) return s;
  size_t colon = s.find(':');
  if (colon != std::string::npos && s.substr(0, colon).find('/') == std::string::npos) {
    std::string scheme = lowercasedASCII(s.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
      return "#" + std::string(filterFailsafe);
    }
  }
  return s;
}

std::string urlProcessor(bool norm, const Args& args) {
  auto [s, t] = stringify(args);
  // A typed URL is already encoded, so even urlEscaper only normalises it: "a/b c" becomes
  // "a/b%20c".
  if (t == contentTypeURL) norm = true;
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // In this switch `continue` goes on with the loop and keeps the byte for a later copy, while
    // `break` falls out to the encoding below.
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        if (norm) continue;
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        continue;
      case '%':
        // An existing escape such as "%41" is kept when normalising. A '%' without two hex digits
        // after it is encoded, so "100%" gives "100%25". The length test must come first, as it
        // guards both reads.
        if (norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        break;
    }
    b.append(s, written, i - written);
    b.push_back('%');
    // The cast keeps a byte above 0x7F from being sign-extended: 0xC3 gives "%c3", not eight
    // digits. Width 2 keeps the leading zero of small bytes.
    appendHex(b, static_cast<unsigned char>(c), 2);
    written = i + 1;
  }
  if (written == 0) return s;
  b.append(s, written);
  return b;
}

std::string urlEscaper(const Args& args) {
  return urlProcessor(false, args);
}
std::string urlNormalizer(const Args& args) {
  return urlProcessor(true, args);
}

// Built on the first call, which the language makes safe across threads. The keys view string
// literals and so stay valid.
const std::map<std::string_view, Escaper>& funcMap() {
  static const std::map<std::string_view, Escaper> m = {
      {"html_template_attrescaper", attrEscaper},
      {"html_template_commentescaper", commentEscaper},
      {"html_template_cssescaper", cssEscaper},
      {"html_template_cssvaluefilter", cssValueFilter},
      {"html_template_htmlnamefilter", htmlNameFilter},
      {"html_template_htmlescaper", htmlEscaper},
      {"html_template_jsregexpescaper", jsRegexpEscaper},
      {"html_template_jsstrescaper", jsStrEscaper},
      {"html_template_jsvalescaper", jsValEscaper},
      {"html_template_nospaceescaper", htmlNospaceEscaper},
      {"html_template_rcdataescaper", rcdataEscaper},
      {"html_template_urlescaper", urlEscaper},
      {"html_template_urlfilter", urlFilter},
      {"html_template_urlnormalizer", urlNormalizer},
  };
  return m;
}

const std::map<std::string_view, std::string_view>& equivEscapers() {
  static const std::map<std::string_view, std::string_view> m = {
      {"html_template_attrescaper", "html"},    {"html_template_htmlescaper", "html"},
      {"html_template_nospaceescaper", "html"}, {"html_template_rcdataescaper", "html"},
      {"html_template_urlescaper", "urlquery"}, {"html_template_urlnormalizer", "urlquery"},
  };
  return m;
}

// The pairs rest on the tables: the script and CSS escapers already replace every character that
// attrEscaper would. The nospace escaper is not listed for them, because blanks and '=' come
// through. Changing a table means checking these pairs again.
const std::map<std::string_view, std::set<std::string_view>>& redundantFuncs() {
  static const std::map<std::string_view, std::set<std::string_view>> m = {
      {"html_template_commentescaper",
       {"html_template_attrescaper", "html_template_nospaceescaper", "html_template_htmlescaper"}},
      {"html_template_cssescaper", {"html_template_attrescaper"}},
      {"html_template_jsregexpescaper", {"html_template_attrescaper"}},
      {"html_template_jsstrescaper", {"html_template_attrescaper"}},
      {"html_template_urlescaper", {"html_template_urlnormalizer"}},
  };
  return m;
}

// A higher rank is a later version, and spellings with the same meaning share one. Keys are
// matched by exact case, hence both "RC" and "rc".
const std::map<std::string_view, int>& specialForms() {
  static const std::map<std::string_view, int> m = {
      {"dev", -6}, {"alpha", -5}, {"a", -5}, {"beta", -4}, {"b", -4},
      {"RC", -3},  {"rc", -3},    {"#", -2}, {"p", 1},     {"pl", 1},
  };
  return m;
}

// The braces fill the struct by position, and the three fields have the same type, so a swapped
// order would compile unnoticed. The copies are needed because std::regex cannot be built from a
// string_view.
const VersionPatterns& versionPatterns() {
  static const VersionPatterns p{std::regex(std::string(regexpSigns)),
                                 std::regex(std::string(regexpDotBeforeDigit)),
                                 std::regex(std::string(regexpMultipleDots))};
  return p;
}

}  // namespace libs::utils
