/*
 * Splits HTML, with the script, style and URL text inside it, at the points where the meaning of
 * the next byte changes. A caller picks a step with transitionFunc from the current state,
 * advances by the consumed count and repeats with the returned Context. Nothing mutable is kept
 * between calls, so what a later step needs must travel in that Context. Some steps consume
 * nothing and only change the state, so progress shows in the pair, not in the count alone. Once
 * tBeforeValue sets a delimiter, finding the end of the attribute value is the caller's job, with
 * delimEnds. Bad input comes back as a stateError context, while a step run for a state it does
 * not serve aborts.
 */
#include "libs/utils/html_transition.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "pkg/json/quote.h"
#include "pkg/log/verbs.h"

namespace libs::utils {
namespace {

// A transition asked to run for a state it does not serve: the caller is
// broken, and going on would give a wrong context.
[[noreturn]] void MachineFault(const std::string& what) {
  std::fprintf(stderr, "html context machine: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The vertical tab is not in the set. tTag, tAfterName and decodeCSS all lean on this one
// definition through eatWhiteSpace or isCSSSpace, and delimEnds spells out the same five bytes.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAlnum(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9');
}
// Works on ASCII only and ignores the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Folding never changes a length here, so unequal sizes settle the answer before any byte is
// compared.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

size_t indexAny(std::string_view s, std::string_view chars, size_t from = 0) {
  return s.find_first_of(chars, from);
}

Context errorContext(std::shared_ptr<const Error> err) {
  Context c;
  c.state = stateError;
  c.err = std::move(err);
  return c;
}

// The two line separators of script, as UTF-8.
constexpr std::string_view kLS = "\xE2\x80\xA8";
// nextJSCtx strips three bytes when it meets kLS or kPS, so both must keep that width.
constexpr std::string_view kPS = "\xE2\x80\xA9";

// The map is built on first use and never deleted, which keeps it usable while other statics are
// being destroyed. The keys are views of string literals, so they own nothing and stay valid for
// the whole run.
const std::unordered_map<std::string_view, ContentType>& attrTypeMap() {
  // 112 attribute names and the content type of their values.
  static const auto* map = [] {
    static constexpr std::string_view plain[] = {"accept",
                                                 "alt",
                                                 "autocomplete",
                                                 "autofocus",
                                                 "autoplay",
                                                 "border",
                                                 "checked",
                                                 "class",
                                                 "cols",
                                                 "colspan",
                                                 "contenteditable",
                                                 "contextmenu",
                                                 "controls",
                                                 "coords",
                                                 "datetime",
                                                 "default",
                                                 "dir",
                                                 "dirname",
                                                 "disabled",
                                                 "draggable",
                                                 "dropzone",
                                                 "for",
                                                 "formtarget",
                                                 "headers",
                                                 "height",
                                                 "hidden",
                                                 "high",
                                                 "hreflang",
                                                 "id",
                                                 "ismap",
                                                 "kind",
                                                 "label",
                                                 "lang",
                                                 "list",
                                                 "loop",
                                                 "low",
                                                 "max",
                                                 "maxlength",
                                                 "media",
                                                 "mediagroup",
                                                 "min",
                                                 "multiple",
                                                 "name",
                                                 "open",
                                                 "optimum",
                                                 "placeholder",
                                                 "preload",
                                                 "pubdate",
                                                 "radiogroup",
                                                 "readonly",
                                                 "required",
                                                 "reversed",
                                                 "rows",
                                                 "rowspan",
                                                 "spellcheck",
                                                 "scope",
                                                 "scoped",
                                                 "seamless",
                                                 "selected",
                                                 "shape",
                                                 "size",
                                                 "sizes",
                                                 "span",
                                                 "srclang",
                                                 "start",
                                                 "step",
                                                 "tabindex",
                                                 "target",
                                                 "title",
                                                 "width",
                                                 "wrap"};
    static constexpr std::string_view url[] = {
        "action", "archive",    "background", "cite",   "classid",  "codebase",
        "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
        "poster", "profile",    "src",        "usemap", "xmlns"};
    static constexpr std::string_view unsafe[] = {
        "accept-charset", "async",          "challenge",  "charset", "content",
        "crossorigin",    "defer",          "enctype",    "form",    "formenctype",
        "formmethod",     "formnovalidate", "http-equiv", "keytype", "language",
        "method",         "novalidate",     "pattern",    "rel",     "sandbox",
        "type",           "value"};
    // emplace keeps the first entry for a key, so a name put in two lists would silently take its
    // type from the earlier one.
    auto* m = new std::unordered_map<std::string_view, ContentType>();
    for (auto n : plain) m->emplace(n, contentTypePlain);
    for (auto n : url) m->emplace(n, contentTypeURL);
    for (auto n : unsafe) m->emplace(n, contentTypeUnsafe);
    m->emplace("style", contentTypeCSS);
    m->emplace("srcdoc", contentTypeHTML);
    return m;
  }();
  return *map;
}

// After these words an expression starts, so a following '/' opens a regular expression: "return
// /x/" against "total / x".
bool isRegexpPrecederKeyword(std::string_view w) {
  static constexpr std::string_view words[] = {
      "break", "case",       "continue", "delete", "do",  "else",   "finally",
      "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

bool isJSIdentPart(char c) {
  return c == '$' || c == '_' || isAlnum(c);
}

// U+FFFD lies inside the accepted ranges, so an undecodable byte counts as a name character.
// endsWithCSSKeyword therefore finds no keyword right behind broken UTF-8.
bool isCSSNmchar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || (0x80 <= r && r <= 0xD7FF) || (0xE000 <= r && r <= 0xFFFD) ||
         (0x10000 <= r && r <= 0x10FFFF);
}

// What tURL needs to know of a decoded text.
struct URLFlags {
  bool queryOrFrag = false;  // holds '#' or '?'
  bool nonSpace = false;     // holds anything but white space
  // Flags are only ever raised, so adding a text piece by piece gives the same result as adding it
  // whole. tCSSStr depends on this.
  void Add(std::string_view text) {
    if (!queryOrFrag) queryOrFrag = text.find_first_of("#?") != std::string_view::npos;
    if (!nonSpace) nonSpace = eatWhiteSpace(text, 0) != text.size();
  }
};

// The part only moves forward: none, then pre-query at the first byte that is not blank, then
// query or fragment at the first '#' or '?'. Blank text leaves it as it was, and nothing here
// leads back from query to pre-query.
Context applyURL(Context c, const URLFlags& f) {
  if (f.queryOrFrag) {
    c.urlPart = urlPartQueryOrFrag;
  } else if (f.nonSpace && c.urlPart == urlPartNone) {
    c.urlPart = urlPartPreQuery;
  }
  return c;
}

}  // namespace

std::shared_ptr<const Error> errorf(ErrorCode code, std::string description) {
  auto e = std::make_shared<Error>();
  e->ErrorCode = code;
  e->Description = std::move(description);
  return e;
}

std::string QuoteText(std::string_view s) {
  return sharesrv::log::Quote(s);
}

// Counts characters rather than bytes, so the cut cannot fall inside a multi-byte character. A
// text shorter than n characters is quoted whole.
std::string QuoteTextN(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < s.size() && count < n; count++) at += DecodeRune(s.substr(at)).second;
  return sharesrv::log::Quote(s.substr(0, at));
}

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto [r, w] = sharesrv::json::DecodeRune(s);
  return {r, w};
}

// Steps back over continuation bytes (10xxxxxx) to a possible lead byte, at most three steps since
// a UTF-8 character has at most four bytes, then decodes forward from there. Empty input gives
// width 0.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  size_t start = s.size() - 1;
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  auto [r, n] = DecodeRune(s.substr(start));
  // The character must reach exactly to the end. For 'a' followed by a stray 0x80, decoding starts
  // at 'a' and has width 1, leaving the stray byte uncovered, so that byte alone is reported as
  // U+FFFD.
  if (start + n != s.size()) return {0xFFFD, 1};
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  sharesrv::json::AppendRune(out, r);
}

// The comparison is exact, so the name must already be in lower case; eatTagName folds it first.
Element elementNameMap(std::string_view lowerName) {
  if (lowerName == "script") return elementScript;
  if (lowerName == "style") return elementStyle;
  if (lowerName == "textarea") return elementTextarea;
  if (lowerName == "title") return elementTitle;
  return elementNone;
}

// Picks the state that follows the '>' of a start tag. An element without special content goes
// back to plain text.
State elementContentType(Element e) {
  switch (e) {
    case elementScript:
      return stateJS;
    case elementStyle:
      return stateCSS;
    case elementTextarea:
    case elementTitle:
      return stateRCDATA;
    default:
      return stateText;
  }
}

// The marker has no closing '>', so tSpecialTagEnd matches it as a prefix and leaves the rest of
// the end tag to tText and tTag.
std::string_view specialTagEndMarker(Element e) {
  switch (e) {
    case elementScript:
      return "</script";
    case elementStyle:
      return "</style";
    case elementTextarea:
      return "</textarea";
    case elementTitle:
      return "</title";
    default:
      return {};
  }
}

// attrNone falls to the default, so plain attribute values are read in stateAttr.
State attrStartState(Attr a) {
  switch (a) {
    case attrScript:
      return stateJS;
    case attrStyle:
      return stateCSS;
    case attrURL:
      return stateURL;
    default:
      return stateAttr;
  }
}

// A closing quote belongs to the value and is skipped by the caller. A byte that ends an unquoted
// value must stay unread, because it may be the '>' that tTag has to see.
std::string_view delimEnds(Delim d) {
  switch (d) {
    case delimDoubleQuote:
      return "\"";
    case delimSingleQuote:
      return "'";
    case delimSpaceOrTagEnd:
      return " \t\n\f\r>";
    default:
      return {};
  }
}

size_t eatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) i++;
  // A start position beyond the end is brought back to the length, so callers can compare the
  // result with size().
  return std::min(i, s.size());
}

// An unchanged i means that no name starts here, and tText uses that to treat the '<' as text.
// "my-tag" is one name, while in "a->" the name is just "a".
std::pair<size_t, Element> eatTagName(std::string_view s, size_t i) {
  if (i >= s.size() || !isAlpha(s[i])) return {i, elementNone};
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (isAlnum(x)) {
      j++;
      continue;
    }
    // A ':' or '-' belongs to the name only when a letter or digit follows.
    if ((x == ':' || x == '-') && j + 1 < s.size() && isAlnum(s[j + 1])) {
      // Both bytes were checked above, so the separator and the character after it are taken
      // together.
      j += 2;
      continue;
    }
    break;
  }
  return {j, elementNameMap(lowerASCII(s.substr(i, j - i)))};
}

// A '/' does not end a name. In "<br/>" the slash is therefore read as an attribute name of its
// own, after which tAfterName hands the '>' back to tTag. On an error the end is 0 and means
// nothing, so err has to be tested first.
EatAttrName eatAttrName(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); j++) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return {j, nullptr};
      case '\'':
      case '"':
      case '<':
        return {0, errorf(ErrBadHTML, fmt::format("{} in attribute name: {}",
                                                  QuoteText(s.substr(j, 1)), QuoteTextN(s, 32)))};
      default:
        break;
    }
  }
  return {s.size(), nullptr};
}

// Custom and namespaced names are judged by what follows the prefix: "data-href" and "xlink:href"
// both become "href" and so a URL. A name starting with "xmlns:" is a URL whatever follows.
ContentType attrType(std::string_view name) {
  std::string s = lowerASCII(name);
  std::string_view v = s;
  if (v.starts_with("data-")) {
    v.remove_prefix(5);
  } else if (auto colon = v.find(':'); colon != std::string_view::npos) {
    if (v.substr(0, colon) == "xmlns") return contentTypeURL;
    v.remove_prefix(colon + 1);
  }
  const auto& map = attrTypeMap();
  // The table goes before the guesses below, so a listed name keeps its type even when it would
  // match one of their patterns.
  if (auto it = map.find(v); it != map.end()) return it->second;
  // Event handlers are not listed one by one; a name such as "onclick" is recognised by its first
  // two letters.
  if (v.starts_with("on")) return contentTypeJS;
  if (v.find("src") != std::string_view::npos || v.find("uri") != std::string_view::npos ||
      v.find("url") != std::string_view::npos) {
    return contentTypeURL;
  }
  return contentTypePlain;
}

// Decides from the last token of s whether a following '/' would start a regular expression or
// divide. Trailing white space and line separators carry no meaning for this and are removed
// first.
JSCtx nextJSCtx(std::string_view s, JSCtx preceding) {
  while (!s.empty()) {
    if (isSpace(s.back())) {
      s.remove_suffix(1);
    } else if (s.ends_with(kLS) || s.ends_with(kPS)) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  // Nothing but white space changes nothing, so the answer from the text before this run still
  // holds.
  if (s.empty()) return preceding;
  const size_t n = s.size();
  const char c = s[n - 1];
  switch (c) {
    case '+':
    case '-': {
      // An odd run ends in a single operator and an even one in "++" or "--". "x++" has two signs,
      // so '/' divides; "x---" reads as "-- -" with three, so an operand is due and '/' starts a
      // regular expression.
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) start--;
      return ((n - start) & 1) == 1 ? jsCtxRegexp : jsCtxDivOp;
    }
    case '.':
      // "42." is a complete number, so '/' divides. The test of n keeps s[n - 2] inside the text
      // when the dot stands alone.
      return n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9' ? jsCtxDivOp : jsCtxRegexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return jsCtxRegexp;
    default:
      break;
  }
  // The whole trailing identifier is compared, so "return" matches but "returned" does not. After
  // a byte such as ')' or ']' the word is empty, which is no keyword, and '/' means division.
  size_t j = n;
  while (j > 0 && isJSIdentPart(s[j - 1])) j--;
  return isRegexpPrecederKeyword(s.substr(j)) ? jsCtxRegexp : jsCtxDivOp;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isCSSSpace(char c) {
  return isSpace(c);
}

uint32_t hexDecode(std::string_view s) {
  uint32_t n = 0;
  for (char c : s) {
    // Each digit takes four bits, so up to eight digits fit. decodeCSS passes at most six.
    n <<= 4;
    if (c >= '0' && c <= '9') {
      n |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      n |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      n |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      MachineFault(fmt::format("Bad hex digit in {}", QuoteText(s)));
    }
  }
  return n;
}

// Copies the text between backslashes as it is and replaces each escape. A backslash before a byte
// that is not a hex digit just stands for the character after it.
std::string decodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string b;
  b.reserve(s.size());
  while (!s.empty()) {
    size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    if (s.size() < 2) break;  // a lone backslash at the end is dropped
    if (isHex(s[1])) {
      // Index 0 is the backslash and digits may fill 1 to 6, so an escape takes at most six
      // digits.
      size_t j = 2;
      while (j < s.size() && j < 7 && isHex(s[j])) j++;
      uint32_t r = hexDecode(s.substr(1, j - 1));
      // Only six digits can exceed the last code point, and then the sixth is given back as
      // ordinary text: "\110000" becomes U+11000 followed by "0".
      if (r > 0x10FFFF) {
        r /= 16;
        j--;
      }
      AppendRune(b, r);
      s.remove_prefix(j);
      // One white space after the digits belongs to the escape.
      if (s.starts_with("\r\n")) {
        // CR LF counts as a single white space, so it is tested before the one-byte case, which
        // would leave the LF in the output.
        s.remove_prefix(2);
      } else if (!s.empty() && isCSSSpace(s[0])) {
        s.remove_prefix(1);
      }
    } else {
      // The width comes from the decoder so that an escaped multi-byte character is copied whole.
      size_t n = DecodeRune(s.substr(1)).second;
      b.append(s.substr(1, n));
      s.remove_prefix(1 + n);
    }
  }
  return b;
}

bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (i != 0) {
    // A keyword must not be the tail of a longer name: "curl" does not end with the keyword "url",
    // but " URL" does.
    auto [r, n] = DecodeLastRune(b.substr(0, i));
    if (isCSSNmchar(r)) return false;
  }
  return equalFoldASCII(b.substr(i), kw);
}

// Looks for the first '<' that really opens a comment or a tag and passes over the others as text.
// The returned count covers the text and also the "<!--" or the tag name, so a caller that wants
// only the text has to cut the tail off, as StripTags does.
Transition tText(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i).starts_with(commentStart)) {
      Context d;
      d.state = stateHTMLCmt;
      return {d, i + commentStart.size()};
    }
    i++;
    bool end = false;
    if (s[i] == '/') {
      // A piece ending in "</" has no name to read yet, so it is all text, just like a lone '<' at
      // the end.
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      i++;
    }
    auto [j, e] = eatTagName(s, i);
    if (j != i) {
      Context d;
      d.state = stateTag;
      // An end tag carries no element; otherwise the '>' of "</script>" would lead tTag back into
      // script content.
      d.element = end ? elementNone : e;
      return {d, j};
    }
    // Searching resumes at the byte that was not a letter, so in "<<b" the second '<' still opens
    // a tag.
    k = j;
  }
}

// Reads either the closing '>' or one attribute name, starting from the bytes after the tag name
// or after the previous attribute.
Transition tTag(const Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context d;
    d.state = elementContentType(c.element);
    // The element stays set after the '>' so that the content can be searched for the matching end
    // tag.
    d.element = c.element;
    return {d, i + 1};
  }
  auto [j, err] = eatAttrName(s, i);
  if (err) return {errorContext(err), s.size()};
  // White space and '>' were handled above, so an empty name can only mean a stray '=', as in "<b
  // =c>".
  if (i == j) {
    return {errorContext(errorf(ErrBadHTML,
                                fmt::format("expected space, attr name, or end of tag, but got {}",
                                            QuoteText(s.substr(i))))),
            s.size()};
  }
  Context d;
  switch (attrType(s.substr(i, j - i))) {
    case contentTypeURL:
      d.attr = attrURL;
      break;
    case contentTypeCSS:
      d.attr = attrStyle;
      break;
    case contentTypeJS:
      d.attr = attrScript;
      break;
    // Plain, HTML and unsafe types share attrNone, so their values are all read as ordinary
    // attribute text.
    default:
      d.attr = attrNone;
      break;
  }
  // A name that touches the end of the input may go on in the next piece, which tAttrName then
  // reads. Otherwise the byte that ended it is left for tAfterName.
  d.state = j == s.size() ? stateAttrName : stateAfterName;
  d.element = c.element;
  return {d, j};
}

Transition tAttrName(const Context& c, std::string_view s) {
  auto [i, err] = eatAttrName(s, 0);
  if (err) return {errorContext(err), s.size()};
  Context d = c;
  if (i != s.size()) d.state = stateAfterName;
  return {d, i};
}

Transition tAfterName(const Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Context d = c;
  if (s[i] != '=') {
    // The byte is not consumed: it may be the '>' or the first letter of the next name, and tTag
    // must read it.
    d.state = stateTag;  // the attribute had no value
    return {d, i};
  }
  d.state = stateBeforeValue;
  return {d, i + 1};
}

// Turns the attribute kind into the state for its value and records how the value ends. An opening
// quote is consumed, while the first byte of an unquoted value is not.
Transition tBeforeValue(const Context& c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim delim = delimSpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = delimSingleQuote;
    i++;
  } else if (s[i] == '"') {
    delim = delimDoubleQuote;
    i++;
  }
  Context d = c;
  d.state = attrStartState(c.attr);
  d.delim = delim;
  // The kind has done its work once the state is chosen, so it is cleared before the value starts.
  d.attr = attrNone;
  return {d, i};
}

Transition tHTMLCmt(const Context& c, std::string_view s) {
  size_t i = s.find(commentEnd);
  if (i == std::string_view::npos) return {c, s.size()};
  // A comment can only be entered from text, so the state after it is the plain starting context.
  return {Context{}, i + commentEnd.size()};
}

// Stops in front of the end tag without consuming it; tText then reads "</script" like any other
// end tag. An element without a marker, or no match, keeps the context and takes the rest as
// content.
Transition tSpecialTagEnd(const Context& c, std::string_view s) {
  std::string_view marker = specialTagEndMarker(c.element);
  if (!marker.empty() && s.size() >= marker.size()) {
    // The marker matches as a prefix of the end tag, in any ASCII case.
    for (size_t p = s.find('<'); p != std::string_view::npos && p + marker.size() <= s.size();
         p = s.find('<', p + 1)) {
      if (equalFoldASCII(s.substr(p, marker.size()), marker)) return {Context{}, p};
    }
  }
  return {c, s.size()};
}

Transition tAttr(const Context& c, std::string_view s) {
  return {c, s.size()};
}

// An error is final: the context stays and the rest is swallowed, so a caller's loop comes to its
// end.
Transition tError(const Context& c, std::string_view s) {
  return {c, s.size()};
}

Transition tURL(const Context& c, std::string_view s) {
  URLFlags f;
  f.Add(s);
  return {applyURL(c, f), s.size()};
}

// Runs to the first quote or slash, since only these can leave plain script. The text before it
// decides what a lone slash means.
Transition tJS(const Context& c, std::string_view s) {
  Context d = c;
  size_t i = indexAny(s, "\"'/");
  if (i == std::string_view::npos) {
    d.jsCtx = nextJSCtx(s, c.jsCtx);
    return {d, s.size()};
  }
  // Only the text before the special byte counts. In "x = a / b" it ends in the name "a", so the
  // slash divides; in "x = /b/" it ends in '=', so a regular expression starts.
  d.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      d.state = stateJSDqStr;
      d.jsCtx = jsCtxRegexp;
      break;
    case '\'':
      d.state = stateJSSqStr;
      d.jsCtx = jsCtxRegexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        d.state = stateJSLineCmt;
        i++;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        d.state = stateJSBlockCmt;
        i++;
      } else {
        switch (d.jsCtx) {
          case jsCtxRegexp:
            d.state = stateJSRegexp;
            break;
          case jsCtxDivOp:
            // The state stays in script, but after a division sign an operand is due, so the next
            // slash would start a regular expression.
            d.jsCtx = jsCtxRegexp;
            break;
          default:
            return {errorContext(errorf(ErrSlashAmbig,
                                        fmt::format("'/' could start a division or regexp: {}",
                                                    QuoteTextN(s.substr(i), 32)))),
                    s.size()};
        }
      }
      break;
  }
  return {d, i + 1};
}

// Serves both kinds of string and regular expressions, which differ only in the bytes that matter.
// Without an end in this piece the context stays, so the next piece goes on inside the same
// literal.
Transition tJSDelimited(const Context& c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == stateJSSqStr) {
    specials = "\\'";
  } else if (c.state == stateJSRegexp) {
    specials = "\\/[]";
  }
  size_t k = 0;
  bool inCharset = false;
  for (;;) {
    size_t i = indexAny(s, specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        // Skips the escaped byte, so an escaped quote or slash does not close the literal. A
        // backslash as the last byte is an error, because the Context has no place to say that an
        // escape is half read.
        i++;
        if (i == s.size()) {
          return {errorContext(errorf(
                      ErrPartialEscape,
                      fmt::format("unfinished escape sequence in JS string: {}", QuoteText(s)))),
                  s.size()};
        }
        break;
      case '[':
        // Brackets are among the special bytes only for regular expressions, so strings never set
        // this. Inside a set a '/' does not end the expression: "/[/]/" closes at its last slash.
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      default:
        if (!inCharset) {
          Context d = c;
          d.state = stateJS;
          // A finished string or regular expression is a value, so a following '/' divides.
          d.jsCtx = jsCtxDivOp;
          return {d, i + 1};
        }
        break;
    }
    k = i + 1;
  }
  // Being inside a set is known only to this call, so a piece that ends there cannot be resumed
  // and becomes an error.
  if (inCharset) {
    return {errorContext(errorf(ErrPartialCharset,
                                fmt::format("unfinished JS regexp charset: {}", QuoteText(s)))),
            s.size()};
  }
  return {c, s.size()};
}

Transition tBlockCmt(const Context& c, std::string_view s) {
  State back;
  switch (c.state) {
    case stateJSBlockCmt:
      back = stateJS;
      break;
    case stateCSSBlockCmt:
      back = stateCSS;
      break;
    default:
      MachineFault(String(c.state));
  }
  size_t i = s.find(blockCommentEnd);
  if (i == std::string_view::npos) return {c, s.size()};
  // Everything but the state is carried over, so jsCtx is the same after the comment as before it.
  Context d = c;
  d.state = back;
  return {d, i + blockCommentEnd.size()};
}

Transition tLineCmt(const Context& c, std::string_view s) {
  size_t i = std::string_view::npos;
  State back;
  switch (c.state) {
    case stateJSLineCmt:
      back = stateJS;
      // npos is the largest size_t, so the minimum is the nearest terminator present and stays
      // npos when none is found.
      i = std::min({s.find_first_of("\n\r"), s.find(kLS), s.find(kPS)});
      break;
    case stateCSSLineCmt:
      back = stateCSS;
      i = s.find_first_of("\n\f\r");
      break;
    default:
      MachineFault(String(c.state));
  }
  if (i == std::string_view::npos) return {c, s.size()};
  Context d = c;
  d.state = back;
  return {d, i};  // the terminator is not consumed
}

// Finds the next byte that opens a string, a comment or a url( value. Other parentheses and single
// slashes are passed over and the search goes on behind them.
Transition tCSS(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = indexAny(s, "(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    Context d = c;
    switch (s[i]) {
      case '(': {
        // White space between the keyword and the parenthesis is dropped before the test, so "url
        // (" is recognised too.
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isCSSSpace(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          size_t j = eatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            d.state = stateCSSDqURL;
            j++;
          } else if (j != s.size() && s[j] == '\'') {
            d.state = stateCSSSqURL;
            j++;
          } else {
            // Without a quote the value starts at the first byte that is not white space, and that
            // byte stays unread for tCSSStr.
            d.state = stateCSSURL;
          }
          return {d, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            d.state = stateCSSLineCmt;
            return {d, i + 2};
          }
          if (s[i + 1] == '*') {
            d.state = stateCSSBlockCmt;
            return {d, i + 2};
          }
        }
        break;
      case '"':
        d.state = stateCSSDqStr;
        return {d, i + 1};
      case '\'':
        d.state = stateCSSSqStr;
        return {d, i + 1};
    }
    k = i + 1;
  }
}

// Reads CSS strings and url() values alike up to their end, keeping urlPart current on the way.
// Escapes are decoded before the URL test, so the part follows the value rather than its spelling.
Transition tCSSStr(const Context& c, std::string_view s) {
  std::string_view endAndEsc;
  switch (c.state) {
    case stateCSSDqStr:
    case stateCSSDqURL:
      endAndEsc = "\\\"";
      break;
    case stateCSSSqStr:
    case stateCSSSqURL:
      endAndEsc = "\\'";
      break;
    case stateCSSURL:
      // Unquoted URLs end at white space or ')'.
      endAndEsc = std::string_view("\\\t\n\f\r )", 7);
      break;
    default:
      MachineFault(String(c.state));
  }
  // After each escape the URL part follows the decoded value read so far.
  // Decoding that prefix again at every escape would cost the square of the
  // value's length; instead the prefix up to the escape's backslash, which no
  // later byte can change, is summarised once (stable), and only the cut
  // escape itself (a backslash and one byte) is decoded each time.
  Context cur = c;
  URLFlags stable;
  size_t stableEnd = 0;
  size_t k = 0;
  for (;;) {
    size_t i = indexAny(s, endAndEsc, k);
    if (i == std::string_view::npos) {
      // Text after the last escape is added to what cur already holds. The state is unchanged, so
      // an unfinished string continues with the next piece.
      return {tURL(cur, decodeCSS(s.substr(k))).ctx, s.size()};
    }
    if (s[i] != '\\') {
      cur.state = stateCSS;
      // The closing byte is consumed with the value. For an unquoted URL that can be white space
      // as well as ')'.
      return {cur, i + 1};
    }
    const size_t backslash = i;
    i++;
    if (i == s.size()) {
      return {errorContext(errorf(
                  ErrPartialEscape,
                  fmt::format("unfinished escape sequence in CSS string: {}", QuoteText(s)))),
              s.size()};
    }
    stable.Add(decodeCSS(s.substr(stableEnd, backslash - stableEnd)));
    stableEnd = backslash;
    // The cut escape goes into a copy, because the full escape may be longer than two bytes;
    // stable takes it whole in a later round.
    URLFlags prefix = stable;
    prefix.Add(decodeCSS(s.substr(backslash, 2)));
    cur = applyURL(cur, prefix);
    // Continues behind the escaped byte, so an escaped quote does not end the string.
    k = i + 1;
  }
}

TransitionFunc transitionFunc(State s) {
  // Entries are found by state number, so they must follow the order of State exactly. A state
  // added without an entry here would leave a null pointer at the end, which the compiler accepts.
  static constexpr std::array<TransitionFunc, kStateCount> table = {
      tText,          tTag,      tAttrName, tAfterName, tBeforeValue, tHTMLCmt,
      tSpecialTagEnd, tAttr,     tURL,      tJS,        tJSDelimited, tJSDelimited,
      tJSDelimited,   tBlockCmt, tLineCmt,  tCSS,       tCSSStr,      tCSSStr,
      tCSSStr,        tCSSStr,   tCSSStr,   tBlockCmt,  tLineCmt,     tError};
  // The range check comes before the lookup, so a number outside the table stops the process
  // instead of reading past it.
  if (s >= kStateCount) MachineFault(String(s));
  return table[s];
}

}  // namespace libs::utils
