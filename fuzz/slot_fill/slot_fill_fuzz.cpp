// Text slots are filled in merchant-written texts and URL templates, and
// request values are percent-encoded into links.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/share/slots.h"
#include "internal/utils/urlescape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sharesrv::share::SlotValues;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const SlotValues slots = {{"ts", std::string("2024-03-05 10:00:00")},
                                   {"domain", std::string("{ts}")},
                                   {"n", int32_t{-7}},
                                   {"b", false},
                                   {"d", 0.25},
                                   {"", std::string("empty")}};
  const std::string filled = sharesrv::share::ParseSlot(slots, text);
  // Without a brace pair nothing changes.
  if (text.find('{') == std::string_view::npos && filled != text) std::abort();
  // Without slots nothing changes either.
  if (sharesrv::share::ParseSlot({}, text) != text) std::abort();
  const std::string escaped = sharesrv::utils::EscapeURLComponent(text);
  if (escaped.find_first_of("&=?#/ ") != std::string::npos) std::abort();
  return 0;
}
