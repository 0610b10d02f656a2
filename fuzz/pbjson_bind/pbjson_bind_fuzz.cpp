// The protobuf binder takes HTTP request bodies. The first byte picks the
// message; the rest is the body. A body that binds is written out, and that
// text binds to a message that writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/api_message.h"
#include "pkg/pbjson/json.h"

using sharesrv::fuzz::PickApiMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto msg = PickApiMessage(data[0]);
  if (sharesrv::pbjson::Unmarshal(body, *msg)) return 0;
  const std::string text = sharesrv::pbjson::Marshal(*msg);
  auto again = PickApiMessage(data[0]);
  if (sharesrv::pbjson::Unmarshal(text, *again)) std::abort();
  if (sharesrv::pbjson::Marshal(*again) != text) std::abort();
  (void)sharesrv::pbjson::MarshalFast(*msg);
  return 0;
}
