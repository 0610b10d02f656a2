#pragma once
// Conversions between the HTTP records and their protobuf twins.

#include <string_view>

#include "api/fission.h"
#include "api/limit_info.h"
#include "api/pb/api.pb.h"

namespace sharesrv::api {

// The signed request's header values X-OPENID, X-MCH-ID and X-REQ-ID.
struct RequestHeaders {
  std::string_view openid;
  std::string_view mch_id;
  std::string_view req_id;
};

// Builds the Fission request from a bound body. Texts and the four int32
// members are copied; each int64 member becomes its decimal text, so a
// number missing from the body becomes "0". The seven statistics fields
// (action, level, isnew, time, bought, type, result) stay empty.
pb::ArgFission ToArgFission(const ReqFission& req, const RequestHeaders& headers);

// `data` of the limit reply: the counters and the per-function limits;
// use_limit stays 0 and awards null.
LimitInfo LimitInfoFromLimit(const pb::LimitInfo& reply);

// `data` of the report reply: the counters after the report and the granted
// props (null when nothing was granted); the two show limits stay 0 and
// fs_limit is left out.
LimitInfo LimitInfoFromReport(const pb::ReplyReport& reply);

}  // namespace sharesrv::api
