// The header decoder reads the header of every frame a peer sends. A header
// that decodes must encode to exactly its computed size and decode again to
// the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morvex/protocol/tcp/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvex::Header h;
  if (morvex::tcp::DecodeHeader(std::string_view(reinterpret_cast<const char*>(data), size), h))
    return 0;
  std::string out;
  morvex::tcp::AppendHeader(h, out);
  if (out.size() != morvex::tcp::HeaderSize(h)) std::abort();
  morvex::Header back;
  if (morvex::tcp::DecodeHeader(out, back) || !(back == h)) std::abort();
  return 0;
}
