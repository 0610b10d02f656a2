// The protobuf binder takes HTTP request bodies. The first byte picks the
// message; the rest is the body. A body that binds is written out, and that
// text binds to a message that writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/pb/api.pb.h"
#include "api/pb/mch.pb.h"
#include "pkg/pbjson/json.h"

namespace {

std::unique_ptr<google::protobuf::Message> Pick(uint8_t which) {
  switch (which % 6) {
    case 0:
      return std::make_unique<pb::ArgShare>();
    case 1:
      return std::make_unique<pb::LimitInfo>();  // map of messages
    case 2:
      return std::make_unique<pb::UserFriend>();  // map of numbers, repeated uint64
    case 3:
      return std::make_unique<pb::ArgReport>();
    case 4:
      return std::make_unique<pb::ArgFission>();
    default:
      return std::make_unique<pb::ChannelList>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto msg = Pick(data[0]);
  if (sharesrv::pbjson::Unmarshal(body, *msg)) return 0;
  const std::string text = sharesrv::pbjson::Marshal(*msg);
  auto again = Pick(data[0]);
  if (sharesrv::pbjson::Unmarshal(text, *again)) std::abort();
  if (sharesrv::pbjson::Marshal(*again) != text) std::abort();
  (void)sharesrv::pbjson::MarshalFast(*msg);
  return 0;
}
