// The wire decoder takes RPC request and reply bodies from peers. The first
// byte picks the message; the rest are the bytes. What decodes encodes
// again, and those bytes decode to a message that encodes to the same bytes
// (bytes, not fields, are compared: a NaN never equals itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/api_message.h"
#include "pkg/pbwire/wire.h"

using sharesrv::fuzz::PickApiMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto msg = PickApiMessage(data[0]);
  if (sharesrv::pbwire::Unmarshal(bytes, *msg)) return 0;
  auto [out, err] = sharesrv::pbwire::Marshal(*msg, /*deterministic=*/true);
  if (err) std::abort();
  auto again = PickApiMessage(data[0]);
  if (sharesrv::pbwire::Unmarshal(out, *again)) std::abort();
  auto [out_again, err_again] = sharesrv::pbwire::Marshal(*again, /*deterministic=*/true);
  if (err_again || out_again != out) std::abort();
  return 0;
}
