// The tag stripper and the CSS decoding take arbitrary markup.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/utils/html_strip.h"
#include "libs/utils/html_transition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = libs::utils::StripTags(in);
  // Stripping may only drop text, never add it, so output longer than the input is a failure.
  if (out.size() > in.size()) __builtin_trap();
  (void)libs::utils::decodeCSS(in);
  // The string decoder runs once from a double-quoted string and once from a URL, each with its
  // own context, so neither starts in the other's state.
  for (auto st : {libs::utils::stateCSSDqStr, libs::utils::stateCSSURL}) {
    libs::utils::Context c;
    c.state = st;
    (void)libs::utils::tCSSStr(c, in);
  }
  libs::utils::Context js;
  js.state = libs::utils::stateJS;
  (void)libs::utils::tJS(js, in);
  return 0;
}
