// The body of a prop-service reply (message 4002): request id, result code
// and entries, read by the client for every reply that arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plinto/prop/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [reply, err] = plinto::prop::ParseReply(body);
  if (err) return 0;
  if (reply.request_id.size() != 32) __builtin_trap();
  // Each entry takes 20 bytes after the 45 of the header.
  size_t room = size > 45 ? (size - 45) / 20 : 0;
  if (reply.result.Data.size() > room) __builtin_trap();
  if (reply.result.Data.count(0) != 0) __builtin_trap();  // prop 0 is left out
  return 0;
}
