// Prop frames arrive from the prop service in parts of any size; the
// decoder of one connection joins split messages across them. The input is
// fed in two parts, split where its first byte says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plinto/prop/codec.h"

namespace {

// Feeds `part` after what is left over; false once the stream is refused.
bool Feed(plinto::prop::Decoder& dec, std::string& rest, std::string_view part) {
  rest.append(part);
  std::string_view in = rest;
  for (;;) {
    auto [msg, err] = dec.Next(in);
    if (err) return false;
    if (!msg) break;
    if (msg->GetBody().size() > plinto::prop::MaxInflatedSize) __builtin_trap();
  }
  rest.erase(0, rest.size() - in.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  plinto::prop::Decoder dec;
  std::string rest;
  if (Feed(dec, rest, all.substr(0, cut)) && Feed(dec, rest, all.substr(cut))) {
    (void)plinto::prop::Decoder::EndOfStream(rest);
  }
  return 0;
}
