#include "libs/utils/html_strip.h"

#include "libs/utils/html_transition.h"

namespace libs::utils {

std::string StripTags(std::string_view s) {
  Context c;
  size_t i = 0;
  bool allText = true;
  std::string b;
  while (i != s.size()) {
    if (c.delim == delimNone) {
      State st = c.state;
      // The content of special elements is only searched for its end tag.
      if (c.element != elementNone && !isInTag(st)) st = stateRCDATA;
      Transition t = transitionFunc(st)(c, s.substr(i));
      size_t i1 = i + t.consumed;
      if (c.state == stateText || c.state == stateRCDATA) {
        size_t j = i1;
        if (t.ctx.state != c.state) {
          // Leave out the start of the tag that ended the text.
          for (size_t j1 = j; j1 > i; j1--) {
            if (s[j1 - 1] == '<') {
              j = j1 - 1;
              break;
            }
          }
        }
        b.append(s.substr(i, j - i));
      } else {
        allText = false;
      }
      c = std::move(t.ctx);
      i = i1;
      continue;
    }
    // Inside an attribute value: skip to its delimiter.
    size_t i1 = s.find_first_of(delimEnds(c.delim), i);
    if (i1 == std::string_view::npos) break;
    if (c.delim != delimSpaceOrTagEnd) i1++;
    Context d;
    d.state = stateTag;
    d.element = c.element;
    c = d;
    i = i1;
  }
  if (allText) return std::string(s);
  if (c.state == stateText || c.state == stateRCDATA) b.append(s.substr(i));
  return b;
}

}  // namespace libs::utils
