/*
 * Turns a stored limit document into a Limit record and works out a level from its LevelFission
 * table. ParseLimit parses the text and hands the value to Decode, which walks a table pairing
 * each JSON key with a member; LevelFission entries are RangValue objects with a table of their
 * own. Level then works on the decoded record alone and changes nothing, so a record shared
 * read-only can answer it.
 */
#include "internal/limit/limit.h"

#include "pkg/json/bind.h"

namespace sharesrv::limit {
namespace {

using json::DecodeMember;
using json::FieldSpec;

constexpr FieldSpec<RangValue> kRangeFields[] = {
    {"min", &DecodeMember<&RangValue::Min>},
    {"max", &DecodeMember<&RangValue::Max>},
};

// Ties each stored key to its member. A new field of Limit needs a line here, or documents never
// fill it. The keys must match stored documents letter for letter, so correcting a spelling here
// would lose existing settings.
constexpr FieldSpec<Limit> kFields[] = {
    {"client_daily_ad", &DecodeMember<&Limit::ClientAD>},
    {"client_daily_ad_app", &DecodeMember<&Limit::ClientAdApp>},
    {"daily_ad", &DecodeMember<&Limit::DailyAD>},
    {"daily_ad_app", &DecodeMember<&Limit::DailyADApp>},
    {"vip_daily_ad", &DecodeMember<&Limit::VipDailyAd>},
    {"daily_success_share_threshold", &DecodeMember<&Limit::DailySuccessShareThreshold>},
    {"app_channel_daily_share", &DecodeMember<&Limit::AppChannelDailyShare>},
    {"ad_min_interval_second", &DecodeMember<&Limit::ADMinIntervalSecond>},
    {"allshare_timeline_prob", &DecodeMember<&Limit::AllShareTimelineProb>},
    {"level_fission", &DecodeMember<&Limit::LevelFission>},
    {"level_min_reject", &DecodeMember<&Limit::LevelMinReject>},
    {"level_max_reject", &DecodeMember<&Limit::LevelMaxReject>},
    {"level_extra_prob", &DecodeMember<&Limit::LevelExtraProb>},
    {"level_ad_prob", &DecodeMember<&Limit::LevelExtraADProb>},
    {"reject_msg_timeline", &DecodeMember<&Limit::RejectMsgTimeline>},
    {"reject_msg", &DecodeMember<&Limit::RejectMsg>},
    {"noad_codes", &DecodeMember<&Limit::NoADCodes>},
    {"ignore_share_register_funcs", &DecodeMember<&Limit::IgnoreShareRegisterFuncs>},
    {"disable_group_channelds", &DecodeMember<&Limit::DisableGroupChannels>},
    {"app_share_group_ids", &DecodeMember<&Limit::AppShareGroupIDs>},
    {"mini_ad_regions", &DecodeMember<&Limit::MiniADRegions>},
    {"mini_ad_apps", &DecodeMember<&Limit::MiniADApps>},
    {"level_buy_soueces", &DecodeMember<&Limit::LevelBuySources>},
    {"ad_channel_appid", &DecodeMember<&Limit::ADChannelAppID>},
    {"app_recharge_no_ad", &DecodeMember<&Limit::AppRechargeNoAD>},
    {"app_recharge_no_ad_prob", &DecodeMember<&Limit::AppRechargeNoAdProb>},
    {"fission_user_share_count", &DecodeMember<&Limit::FissionUserShareCount>},
    {"mini_game_share_show_normal", &DecodeMember<&Limit::MiniGameShareShowNormal>},
    {"app_share_show_normal", &DecodeMember<&Limit::AppShareShowNormal>},
    {"mini_game_share_show_limit", &DecodeMember<&Limit::MiniGameShareShowLimit>},
    {"app_share_show_limit", &DecodeMember<&Limit::AppShareShowLimit>},
};

}  // namespace

errors::Error Decode(const json::Value& v, RangValue& out) {
  return json::DecodeObject<RangValue>(v, "RangValue", kRangeFields, out);
}

errors::Error Decode(const json::Value& v, Limit& out) {
  return json::DecodeObject<Limit>(v, "Limit", kFields, out);
}

errors::Result<Limit> ParseLimit(std::string_view doc) {
  Limit lim;
  auto [v, err] = json::Parse(doc);
  // The record is returned beside the error as well, so callers check the error before using it.
  if (err) return {std::move(lim), err};
  err = Decode(v, lim);
  return {std::move(lim), err};
}

int64_t Limit::Level(int32_t fusc) const {
  // Starting at 0 keeps ranges whose Max is 0 or less from becoming the best one. If none
  // qualifies, best_key stays 0 and a count of 3 gives level 1.
  int32_t best_max = 0;
  // 64 bits wide, so adding 1 to the highest int32 key does not overflow.
  int64_t best_key = 0;
  for (const auto& [key, range] : LevelFission) {  // ascending keys
    if (range.Min <= fusc && fusc <= range.Max) return key;
    // Strictly greater, so of two ranges with the same Max the one met first, with the lower key,
    // stays best.
    if (range.Max > best_max) {
      best_max = range.Max;
      best_key = key;
    }
  }
  // With {1: 0-10, 2: 11-20} the best is key 2 with Max 20: 25 lies above it and gives 3, while -1
  // lies below every range and gives 2.
  return fusc > best_max ? best_key + 1 : best_key;
}

}  // namespace sharesrv::limit
