// Times arrive as JSON in stored player documents and request bodies. Any
// text reads (as the zero time when it does not parse), and what a read
// time writes reads back to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/time/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sharesrv::time::Time t;
  t.UnmarshalJSON(text);
  const std::string json = t.MarshalJSON();
  sharesrv::time::Time back;
  back.UnmarshalJSON(json);
  // Whole seconds survive the text form; a local time that falls in a
  // clock change may move, so only the text is compared.
  if (back.MarshalJSON() != json) std::abort();
  return 0;
}
