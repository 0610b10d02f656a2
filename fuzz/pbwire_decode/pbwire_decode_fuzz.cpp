// The wire decoder takes RPC request and reply bodies from peers. The first
// byte picks the message; the rest are the bytes. What decodes encodes
// again, and those bytes decode to the same message.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "api/pb/api.pb.h"
#include "api/pb/mch.pb.h"
#include "pkg/pbwire/wire.h"

namespace {

std::unique_ptr<google::protobuf::Message> Pick(uint8_t which) {
  switch (which % 6) {
    case 0:
      return std::make_unique<pb::ArgShare>();
    case 1:
      return std::make_unique<pb::LimitInfo>();
    case 2:
      return std::make_unique<pb::UserFriend>();
    case 3:
      return std::make_unique<pb::ReplyReport>();
    case 4:
      return std::make_unique<pb::ShareData>();
    default:
      return std::make_unique<pb::ChannelList>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto msg = Pick(data[0]);
  if (sharesrv::pbwire::Unmarshal(bytes, *msg)) return 0;
  auto [out, err] = sharesrv::pbwire::Marshal(*msg, /*deterministic=*/true);
  if (err) std::abort();
  auto again = Pick(data[0]);
  if (sharesrv::pbwire::Unmarshal(out, *again)) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*msg, *again)) std::abort();
  return 0;
}
