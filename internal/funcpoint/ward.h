#pragma once
// The function points with daily limits, for the limit operation.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api/pb/api.pb.h"
#include "libs/errors/error.h"

namespace sharesrv::funcpoint {

// Tag -> [DailyLimit, DailyLimitVIP] of the merchant's points whose platform
// mask shares a bit with `platform`, whose tag does not begin with "m-", and
// whose two daily limits are both non-zero. ErrFuncNotFound when the
// merchant's points could not be read; else the map, possibly empty.
errors::Result<std::map<std::string, pb::Items>> GetIsWardFunc(std::string_view mchID,
                                                               int32_t platform);

}  // namespace sharesrv::funcpoint
