// The registry reads Nacos' instance lists and heartbeat replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvex/registry/nacos/instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = morvex::nacos::ParseInstanceList(body);
  if (!list.second && list.first.size() > size) __builtin_trap();  // one host per byte at most
  auto code = morvex::nacos::ParseBeatCode(body);
  (void)code;
  return 0;
}
