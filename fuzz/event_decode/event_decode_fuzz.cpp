// Change events come from Redis: the protobuf event, then its JSON value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/event/values.h"
#include "pkg/pbwire/wire.h"
#include "pkg/publish/pb/pb.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pb::Event ev;
  if (!sharesrv::pbwire::Unmarshal(in, ev)) in = ev.value();
  (void)sharesrv::event::DecodeFuncEvent(in);
  (void)sharesrv::event::DecodeLimitEvent(in);
  (void)sharesrv::event::DecodeContentEvent(in);
  (void)sharesrv::event::DecodeSpecialChannelEvent(in);
  return 0;
}
