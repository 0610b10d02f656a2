#pragma once
// The context machine of HTML contextual escaping: where in HTML, an
// attribute, a script or a style sheet a scanner stands (Context), and one
// transition per state that consumes input and gives the next context. The
// tag stripper (StripTags) runs on it, and the value escapers and filters
// share its tables.
//
// Every table is a constant; the functions keep no state and may run on any
// number of threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace libs::utils {

enum State : uint8_t {
  stateText,
  stateTag,
  stateAttrName,
  stateAfterName,
  stateBeforeValue,
  stateHTMLCmt,
  stateRCDATA,
  stateAttr,
  stateURL,
  stateJS,
  stateJSDqStr,
  stateJSSqStr,
  stateJSRegexp,
  stateJSBlockCmt,
  stateJSLineCmt,
  stateCSS,
  stateCSSDqStr,
  stateCSSSqStr,
  stateCSSDqURL,
  stateCSSSqURL,
  stateCSSURL,
  stateCSSBlockCmt,
  stateCSSLineCmt,
  stateError,
};
inline constexpr int kStateCount = 24;

// How the current attribute value ends.
enum Delim : uint8_t { delimNone, delimDoubleQuote, delimSingleQuote, delimSpaceOrTagEnd };

enum URLPart : uint8_t { urlPartNone, urlPartPreQuery, urlPartQueryOrFrag, urlPartUnknown };

// What a '/' in script would start.
enum JSCtx : uint8_t { jsCtxRegexp, jsCtxDivOp, jsCtxUnknown };

// The kind of the attribute being read.
enum Attr : uint8_t { attrNone, attrScript, attrStyle, attrURL };

// The special element whose content follows.
enum Element : uint8_t { elementNone, elementScript, elementStyle, elementTextarea, elementTitle };

// The content type of an attribute's value.
enum ContentType : uint8_t {
  contentTypePlain,
  contentTypeCSS,
  contentTypeHTML,
  contentTypeHTMLAttr,
  contentTypeJS,
  contentTypeJSStr,
  contentTypeURL,
  contentTypeUnsafe,
};

enum ErrorCode : int {
  OK = 0,
  ErrAmbigContext = 1,
  ErrBadHTML = 2,
  ErrBranchEnd = 3,
  ErrEndContext = 4,
  ErrNoSuchTemplate = 5,
  ErrOutputContext = 6,
  ErrPartialCharset = 7,
  ErrPartialEscape = 8,
  ErrRangeLoopReentry = 9,
  ErrSlashAmbig = 10,
};

// A failure of the machine: the markup or script it could not read.
struct Error {
  ::libs::utils::ErrorCode ErrorCode = OK;
  std::string Name;
  int Line = 0;
  std::string Description;

  // "htmlctx: <description>", with ":<name>" and ":<line>" before the
  // colon when they are set.
  std::string Text() const;
};

// The scanner's position. The zero value is stateText with nothing else set.
struct Context {
  State state = stateText;
  Delim delim = delimNone;
  URLPart urlPart = urlPartNone;
  JSCtx jsCtx = jsCtxRegexp;
  Attr attr = attrNone;
  Element element = elementNone;
  std::shared_ptr<const Error> err;  // set in stateError

  // "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"
  std::string String() const;
};

// Names of the enumerations; a value outside the table gives "illegal <kind> <n>".
std::string String(State s);
std::string String(Delim d);
std::string String(URLPart u);
std::string String(JSCtx j);
std::string String(Attr a);
std::string String(Element e);

bool isInTag(State s);

}  // namespace libs::utils
