// The strict JSON reader takes request bodies and stored documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = sharesrv::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)parsed;
  return 0;
}
