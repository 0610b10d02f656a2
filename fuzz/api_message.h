#pragma once
// The service messages the fuzz targets decode into, picked by one input
// byte: plain fields, a map of messages, a map of numbers with a repeated
// uint64, and the larger request and reply messages.

#include <cstdint>
#include <memory>

#include "api/pb/api.pb.h"
#include "api/pb/mch.pb.h"

namespace sharesrv::fuzz {

inline std::unique_ptr<google::protobuf::Message> PickApiMessage(uint8_t which) {
  switch (which % 8) {
    case 0:
      return std::make_unique<pb::ArgShare>();
    case 1:
      return std::make_unique<pb::LimitInfo>();
    case 2:
      return std::make_unique<pb::UserFriend>();
    case 3:
      return std::make_unique<pb::ArgReport>();
    case 4:
      return std::make_unique<pb::ArgFission>();
    case 5:
      return std::make_unique<pb::ReplyReport>();
    case 6:
      return std::make_unique<pb::ShareData>();
    default:
      return std::make_unique<pb::ChannelList>();
  }
}

}  // namespace sharesrv::fuzz
