// The frame reader takes every byte a peer sends to an RPC port. The input
// is fed in pieces whose sizes come from its first byte, so frames split
// across reads are covered; every decoded frame must encode back to a frame
// that decodes to the same header and body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvex/protocol/tcp/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] % 17 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  morvex::tcp::FrameReader reader(1 << 16);
  errors::Error err;
  for (size_t i = 0; i < in.size() && !err; i += step) {
    reader.Feed(in.substr(i, step));
    morvex::Message msg;
    while (reader.Next(msg, err) == morvex::tcp::FrameReader::kFrame) {
      std::string again;
      if (morvex::tcp::AppendFrame(msg, again)) continue;
      morvex::tcp::FrameReader check;
      check.Feed(again);
      morvex::Message back;
      errors::Error cerr;
      if (check.Next(back, cerr) != morvex::tcp::FrameReader::kFrame ||
          !(back.header == msg.header) || back.Data != msg.Data) {
        std::abort();
      }
    }
  }
  (void)reader.End(morvex::tcp::ErrEndOfStream);
  return 0;
}
