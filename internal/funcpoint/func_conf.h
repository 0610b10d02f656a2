#pragma once
// FuncConf: how one merchant wants one function point (a tagged place in a
// game) to behave, as the administration tool writes it into the `conf`
// column of table `func` and into function-point change events. The JSON
// keys below are the stored format, misspellings and all.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/json/value.h"

namespace sharesrv::funcpoint {

// Reject window of simulated share rejection: consecutive rejections below
// Min always reject, below Max may reject.
struct FuncRejectLimit {
  int32_t Min = 0;  // "min"
  int32_t Max = 0;  // "max"

  friend bool operator==(const FuncRejectLimit&, const FuncRejectLimit&) = default;
};

struct FuncConf {
  std::string Tag;              // "tag": the tag as written in the document
  int8_t Used = 0;              // "used": landing-domain pool; 1 when absent
  uint8_t AllowActionType = 0;  // "allow_action_type": 1 timeline, 2 group, 4 ad, 8 friend
  std::map<int64_t, uint8_t> LevelAction;      // "level_action": fission level -> mask
  bool ADFirst = false;                        // "ad_first"
  bool IgnoreForceType = false;                // "ignore_force_type"
  int32_t DailyLimit = 0;                      // "daily_limit": uses per player and day; <= 0 none
  int32_t DailyLimitVIP = 0;                   // "daily_limit_vip": the same above recharge level 0
  int32_t Platform = 0;                        // "platform": platform bit mask
  bool IsController = false;                   // "is_controller"
  std::vector<std::string> OptChannels;        // "opt_channels": channels without the point
  std::optional<FuncRejectLimit> RejectLimit;  // "reject_limit"
  int32_t StartProb = 0;                       // "start_prob": base share success percent
  int32_t ProbStep = 0;                        // "prob_step": percent added per rejection
  std::vector<std::string> RejectMsg;          // "reject_msg"
  std::vector<std::string> ForceActionOrder;   // "force_action_order": "ad" or a share per use
  std::map<std::string, uint8_t, std::less<>> IPAction;  // "ip_action": client address -> action
  // "app_action": app id -> channel id ("0": any other) -> mask.
  std::map<std::string, std::map<std::string, uint8_t, std::less<>>, std::less<>> AppAction;
  bool IsAward = false;    // "is_award"
  bool IsAwardAD = false;  // "is_award_ad"
  bool ShareSelf = false;  // "share_self"
  bool HaveAward = false;  // "have_award"
  std::string Remark;      // "remark"

  friend bool operator==(const FuncConf&, const FuncConf&) = default;
};

// A fresh record as documents are decoded into: Used is 1.
FuncConf NewFuncConf();

// Decodes a document (or a member of an event) into `out`, with the rules of
// pkg/json/bind.h. Fields the value lacks keep their values.
errors::Error Decode(const json::Value& v, FuncConf& out);
errors::Error Decode(const json::Value& v, FuncRejectLimit& out);

// Reads a stored document into a fresh record (NewFuncConf).
errors::Result<FuncConf> ParseFuncConf(std::string_view doc);

}  // namespace sharesrv::funcpoint
