#pragma once
// Transitions of the context machine (html_context.h) and their helpers.
// Each transition takes a context and the rest of the input and gives the
// next context and the number of bytes it consumed.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "libs/utils/html_context.h"

namespace libs::utils {

struct Transition {
  Context ctx;
  size_t consumed = 0;
};

using TransitionFunc = Transition (*)(const Context& c, std::string_view s);

// The transition of each state, in state order.
TransitionFunc transitionFunc(State s);

Transition tText(const Context& c, std::string_view s);
Transition tTag(const Context& c, std::string_view s);
Transition tAttrName(const Context& c, std::string_view s);
Transition tAfterName(const Context& c, std::string_view s);
Transition tBeforeValue(const Context& c, std::string_view s);
Transition tHTMLCmt(const Context& c, std::string_view s);
Transition tSpecialTagEnd(const Context& c, std::string_view s);
Transition tAttr(const Context& c, std::string_view s);
Transition tURL(const Context& c, std::string_view s);
Transition tJS(const Context& c, std::string_view s);
Transition tJSDelimited(const Context& c, std::string_view s);
// tBlockCmt, tLineCmt and tCSSStr serve only their own states; another state
// is a programming error and stops the process naming it.
Transition tBlockCmt(const Context& c, std::string_view s);
Transition tLineCmt(const Context& c, std::string_view s);
Transition tCSS(const Context& c, std::string_view s);
Transition tCSSStr(const Context& c, std::string_view s);
Transition tError(const Context& c, std::string_view s);

// Tables.
Element elementNameMap(std::string_view lowerName);
State elementContentType(Element e);
std::string_view specialTagEndMarker(Element e);  // empty for elementNone
State attrStartState(Attr a);
std::string_view delimEnds(Delim d);

inline constexpr std::string_view commentStart = "<!--";
inline constexpr std::string_view commentEnd = "-->";
inline constexpr std::string_view blockCommentEnd = "*/";

// The end of a tag name starting at i, and its element.
std::pair<size_t, Element> eatTagName(std::string_view s, size_t i);
// The end of an attribute name starting at i, or the error for a quote or
// '<' inside it.
struct EatAttrName {
  size_t end = 0;
  std::shared_ptr<const Error> err;
};
EatAttrName eatAttrName(std::string_view s, size_t i);
// The first position at or after i that is not white space, or the length.
size_t eatWhiteSpace(std::string_view s, size_t i);
// The content type of an attribute's value.
ContentType attrType(std::string_view name);
// The jsCtx after a run of script.
JSCtx nextJSCtx(std::string_view s, JSCtx preceding);
// The bytes with CSS escapes decoded.
std::string decodeCSS(std::string_view s);
// Whether b ends with the keyword (ASCII case ignored) and no CSS name
// character stands before it.
bool endsWithCSSKeyword(std::string_view b, std::string_view kw);
// Hex digits as a number; stops the process on any other byte (callers give
// hex digits only).
uint32_t hexDecode(std::string_view s);
bool isHex(char c);
bool isCSSSpace(char c);

// Decodes the UTF-8 character at the start of s: the code point and its
// width; an undecodable byte is U+FFFD one byte wide.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// The same for the last character of s.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// A machine error with an empty name and line 0.
std::shared_ptr<const Error> errorf(ErrorCode code, std::string description);

// Go-style %q of a text, and of its first n characters (%.nq).
std::string QuoteText(std::string_view s);
std::string QuoteTextN(std::string_view s, size_t n);

}  // namespace libs::utils
