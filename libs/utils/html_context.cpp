/*
 * Gives readable names to the states of an HTML context and formats contexts and errors as text.
 * The String overloads for most enumerations share Name, which looks the value up in a table;
 * JSCtx uses a switch. Context::String joins these names into one line, and isInTag groups the
 * states that lie within a tag.
 */
#include "libs/utils/html_context.h"

#include <fmt/format.h>

#include <array>

namespace libs::utils {
namespace {

// Indexed by the numeric value of the state, so the order must follow the enumeration; a new state
// needs its name at the same position.
constexpr std::array<std::string_view, kStateCount> stateNames = {
    "stateText",    "stateTag",         "stateAttrName",   "stateAfterName",  "stateBeforeValue",
    "stateHTMLCmt", "stateRCDATA",      "stateAttr",       "stateURL",        "stateJS",
    "stateJSDqStr", "stateJSSqStr",     "stateJSRegexp",   "stateJSBlockCmt", "stateJSLineCmt",
    "stateCSS",     "stateCSSDqStr",    "stateCSSSqStr",   "stateCSSDqURL",   "stateCSSSqURL",
    "stateCSSURL",  "stateCSSBlockCmt", "stateCSSLineCmt", "stateError"};
constexpr std::array<std::string_view, 4> delimNames = {"delimNone", "delimDoubleQuote",
                                                        "delimSingleQuote", "delimSpaceOrTagEnd"};
constexpr std::array<std::string_view, 4> urlPartNames = {"urlPartNone", "urlPartPreQuery",
                                                          "urlPartQueryOrFrag", "urlPartUnknown"};
constexpr std::array<std::string_view, 4> attrNames = {"attrNone", "attrScript", "attrStyle",
                                                       "attrURL"};
constexpr std::array<std::string_view, 5> elementNames = {
    "elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};

template <size_t N>
std::string Name(const std::array<std::string_view, N>& table, unsigned v, std::string_view kind) {
  // The bound check keeps a bad value from reading past the table: 7 with kind "delim" gives
  // "illegal delim 7".
  if (v < N) return std::string(table[v]);
  return fmt::format("illegal {} {}", kind, v);
}

}  // namespace

std::string String(State s) {
  return Name(stateNames, s, "state");
}
std::string String(Delim d) {
  return Name(delimNames, d, "delim");
}
std::string String(URLPart u) {
  return Name(urlPartNames, u, "urlPart");
}
std::string String(Attr a) {
  return Name(attrNames, a, "attr");
}
std::string String(Element e) {
  return Name(elementNames, e, "element");
}

std::string String(JSCtx j) {
  switch (j) {
    case jsCtxRegexp:
      return "jsCtxRegexp";
    case jsCtxDivOp:
      return "jsCtxDivOp";
    case jsCtxUnknown:
      return "jsCtxUnknown";
  }
  return fmt::format("illegal jsCtx {}", static_cast<unsigned>(j));
}

std::string Context::String() const {
  // The doubled braces print as single ones. The calls are qualified because the member String
  // would otherwise hide the free functions.
  return fmt::format("{{{} {} {} {} {} {} {}}}", utils::String(state), utils::String(delim),
                     utils::String(urlPart), utils::String(jsCtx), utils::String(attr),
                     utils::String(element), err ? err->Text() : std::string("<nil>"));
}

std::string Error::Text() const {
  constexpr std::string_view prefix = "htmlctx";
  if (Line != 0) return fmt::format("{}:{}:{}: {}", prefix, Name, Line, Description);
  if (!Name.empty()) return fmt::format("{}:{}: {}", prefix, Name, Description);
  return fmt::format("{}: {}", prefix, Description);
}

// States outside this list give false, stateURL, stateJS and stateCSS among them.
bool isInTag(State s) {
  switch (s) {
    case stateTag:
    case stateAttrName:
    case stateAfterName:
    case stateBeforeValue:
    case stateAttr:
      return true;
    default:
      return false;
  }
}

}  // namespace libs::utils
