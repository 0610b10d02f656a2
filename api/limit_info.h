#pragma once
// LimitInfo: the counters and limits in `data` of the limit and report
// replies. Every counter is written, zero included; `awards` is written as
// null when absent and `fs_limit` is left out when empty.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json_write.h"

namespace sharesrv::api {

struct LimitInfo {
  int32_t Shared = 0;                 // share_limit
  int32_t SharedAward = 0;            // share_a_limit
  int32_t Ad = 0;                     // ad_limit
  int32_t AdAward = 0;                // ad_a_limit
  int32_t AdShowLimit = 0;            // ad_show_all
  int32_t ShareShowLimit = 0;         // share_show_all
  int32_t FissionUserShareCount = 0;  // fusc
  int32_t Times = 0;                  // use_limit
  // awards: prop id as decimal text -> amount; absent is written as null.
  std::optional<std::map<std::string, int64_t>> Prop;
  // fs_limit: function tag -> the `item` list of its Items (daily limit,
  // VIP daily limit, uses today).
  std::map<std::string, std::vector<int32_t>> FsLimit;
};

void AppendJSON(std::string& out, const LimitInfo& v, JSONForm form);

}  // namespace sharesrv::api
