#pragma once
// An award inside the process: the request that the report operation and
// ShareAwards build for the award dispatch and the feature handlers, and its
// outcome. Neither is ever written or read as JSON.

#include <cstdint>
#include <string>

namespace sharesrv::api {

struct RequestAward {
  std::string OpenID;
  int32_t Times = 0;
  std::string UUID;
  std::string AppID;
  std::string ChannelID;
  std::string MchID;
  std::string Func;
  std::string ShareType;
  int32_t ShareStatus = 0;
  std::string ShareMsg;
  int64_t TS = 0;
  std::string Custom;
  int32_t GameID = 0;
};

struct ResponseCommon {
  int32_t Code = 0;  // 0 for success
  std::string Msg;
  std::string Prop;  // props granted, as JSON text: prop id -> amount
  std::string Data;  // an encoded JSON value; nothing sets it
};

}  // namespace sharesrv::api
