#pragma once
// Limit: one merchant's daily thresholds, level tables and display limits,
// as the administration tool writes them into the `conf` column of table
// `limit` and into limit change events. The JSON keys below are the stored
// format, misspellings ("disable_group_channelds", "level_buy_soueces")
// included.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/json/value.h"

namespace sharesrv::limit {

// An inclusive range of fission share counts.
struct RangValue {
  int32_t Min = 0;  // "min"
  int32_t Max = 0;  // "max"

  friend bool operator==(const RangValue&, const RangValue&) = default;
};

struct Limit {
  int32_t ClientAD = 0;                    // "client_daily_ad"
  int32_t ClientAdApp = 0;                 // "client_daily_ad_app"
  int32_t DailyAD = 0;                     // "daily_ad": ad cap, app types other than "app"
  int32_t DailyADApp = 0;                  // "daily_ad_app": ad cap of "app"
  int32_t VipDailyAd = 0;                  // "vip_daily_ad"
  int32_t DailySuccessShareThreshold = 0;  // "daily_success_share_threshold"
  std::map<std::string, int32_t, std::less<>> AppChannelDailyShare;  // "app_channel_daily_share"
  int32_t ADMinIntervalSecond = 0;                                   // "ad_min_interval_second"
  int32_t AllShareTimelineProb = 0;                                  // "allshare_timeline_prob"
  std::map<int32_t, RangValue> LevelFission;          // "level_fission": level -> fission counts
  std::map<int32_t, int32_t> LevelMinReject;          // "level_min_reject"
  std::map<int32_t, int32_t> LevelMaxReject;          // "level_max_reject"
  std::map<int32_t, int32_t> LevelExtraProb;          // "level_extra_prob": player level -> percent
  std::map<int32_t, int32_t> LevelExtraADProb;        // "level_ad_prob": player level -> percent
  std::string RejectMsgTimeline;                      // "reject_msg_timeline"
  std::vector<std::string> RejectMsg;                 // "reject_msg"
  std::vector<std::string> NoADCodes;                 // "noad_codes"
  std::vector<std::string> IgnoreShareRegisterFuncs;  // "ignore_share_register_funcs"
  std::vector<std::string> DisableGroupChannels;      // "disable_group_channelds"
  std::vector<std::string> AppShareGroupIDs;          // "app_share_group_ids"
  std::vector<int32_t> MiniADRegions;                 // "mini_ad_regions": city codes
  std::vector<std::string> MiniADApps;                // "mini_ad_apps"
  std::vector<std::string> LevelBuySources;           // "level_buy_soueces"
  // "ad_channel_appid": channel id -> app ids allowed to show ads.
  std::map<std::string, std::vector<std::string>, std::less<>> ADChannelAppID;
  int32_t AppRechargeNoAD = 0;          // "app_recharge_no_ad"
  int32_t AppRechargeNoAdProb = 0;      // "app_recharge_no_ad_prob"
  int32_t FissionUserShareCount = 0;    // "fission_user_share_count"
  int32_t MiniGameShareShowNormal = 0;  // "mini_game_share_show_normal"
  int32_t AppShareShowNormal = 0;       // "app_share_show_normal"
  int32_t MiniGameShareShowLimit = 0;   // "mini_game_share_show_limit"
  int32_t AppShareShowLimit = 0;        // "app_share_show_limit"

  friend bool operator==(const Limit&, const Limit&) = default;

  // The level of a fission share count in LevelFission, walked in ascending
  // key order: the first range holding `fusc` gives its key. Otherwise the
  // key of the range with the largest Max (above 0; the lower key of equal
  // maxima), plus 1 when `fusc` is above that Max. An empty table gives 0
  // for counts of 0 or less and 1 above.
  int64_t Level(int32_t fusc) const;
};

// Decodes a document (or a member of an event) into `out`, with the rules of
// pkg/json/bind.h. Fields the value lacks keep their values.
errors::Error Decode(const json::Value& v, Limit& out);
errors::Error Decode(const json::Value& v, RangValue& out);

// Reads a stored document into a zero record.
errors::Result<Limit> ParseLimit(std::string_view doc);

}  // namespace sharesrv::limit
