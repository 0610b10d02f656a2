#pragma once
// The share/ad decision for one request at one function point. A Control
// joins the merchant's function point and limit (shared, read-only) with the
// player's record (the request's own copy, changed in place).
//
// Share-data request:
//   auto [c, err] = share::ConstructControl(mch, openid, app_type, tag, app_id, channel,
//                                           platform, 0);
//   c.ForceType = ...; c.RechargeLevel = ...; c.PlayerLevel = ...; c.Region = ...;
//   c.ClientIP = ...; c.ForceMethod = ...; c.GameRound = ...;
//   if (c.reachedFuncLimit()) -> errs::ShareLimit
//   uint8_t action = c.getAction();   // 0: no action
// Report:
//   ConstructControl(..., method); c.IsSysShare = ...;
//   c.reportAD(result, msg) or c.reportShare(result, action);
//   on errs::ShareReject: c.GetRejectMsg(action); then c.reachedFuncLimitUnsaved(),
//   all inside the player's Update, whose save carries the new day too.
//
// Every random draw comes from the process-wide source (libs/utils/rand.h),
// "today" from the process clock (pkg/time). Only reachedFuncLimit saves the
// player on its own, and never a record whose read failed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/funcpoint/func_conf.h"
#include "internal/limit/limit.h"
#include "internal/players/player.h"
#include "libs/errors/error.h"

namespace sharesrv::share {

// Empty shared records, so a Control's rule pointers are never null.
const std::shared_ptr<const limit::Limit>& EmptyLimit();
const std::shared_ptr<const funcpoint::FuncConf>& EmptyFuncConf();

struct Control {
  std::string mchID;
  std::string funcTag;   // the request's tag, "m-" in front for app type "minigame"
  int32_t platform = 0;  // the request's platform bits
  std::string appType;
  std::shared_ptr<const limit::Limit> limit = EmptyLimit();
  std::shared_ptr<const funcpoint::FuncConf> funCfg = EmptyFuncConf();
  players::Player player;
  std::string AppID;
  std::string ChannelID;
  // Set by the calling operation:
  std::string ForceType;      // "ad", "share" or anything else
  int32_t RechargeLevel = 0;  // the player's recharge (VIP) level
  int32_t PlayerLevel = 0;    // the player's level in the game
  int32_t Region = 0;         // six-digit region code
  int32_t IsSysShare = 0;     // 1: the reported share was a system share
  std::string ClientIP;
  int32_t GameRound = 0;
  uint8_t ForceMethod = 0;   // forced share method
  uint8_t ReportMethod = 0;  // 0 for share-data requests, else the reported method

  // The key of the function's use count in the player's FuncStatusMap: the
  // tag without the "m-" of mini games.
  std::string CounterKey() const;

  // Whether the player has used the function up for today. Starts the
  // function's new day (count 0) when its last use was on another day, and
  // then saves the player unless the record's read failed. The save is the
  // player's Update: when another request saved first, `player` becomes the
  // fresh record and the day is checked on it again.
  bool reachedFuncLimit();
  // The same without a save: a new day it starts stays in `player` for the
  // caller's own save (a report saves once, with its counts).
  bool reachedFuncLimitUnsaved();
  // The allowed action bits after the per-app table, the ad allow-list, the
  // level table, the mini-game rules, the share thresholds and the ad cap.
  uint8_t getAllowActions() const;
  // The action to offer: 0, 1, 2, 4, 8, or a per-address value.
  uint8_t getAction() const;
  // Percent chance of the ad when the ad and a share are both open.
  int64_t getADProbability() const;
  // Percent chance that a reported share is accepted.
  int64_t getSuccessProbability() const;
  bool isDisableShareToGroup() const;
  // Zeroes the function's count when its last use was on another day;
  // whether it did.
  bool startFuncDay();
  // Whether today's count has reached the daily limit (the VIP one for a
  // recharging player).
  bool funcLimitReached() const;

  // Counts a reported share: errs::ShareFailed for result -1,
  // errs::ShareReject for a simulated rejection, else success.
  errors::Error reportShare(int32_t result, uint8_t action);
  // Counts a watched ad (result 1); errs::CloseAD for -1, errs::NoAD else.
  errors::Error reportAD(int32_t result, std::string_view failMsg);
  // The text shown for a rejected share; empty when none is configured.
  std::string GetRejectMsg(uint8_t action) const;
};

// Builds the Control of a request: reads the player (500 ms; a failure is
// only a warning), looks up the function point ("m-" + tag for "minigame")
// and the merchant's limit. Errors: errs::PlatformDisabled or
// errs::UnknownFuncTag wrapped with "appType:<t> funcTag:<tag>: <cause>",
// errs::ChannelDisabled, errs::System wrapped with the limit's error.
errors::Result<Control> ConstructControl(std::string_view mchID, std::string_view openid,
                                         std::string_view appType, std::string_view funcTag,
                                         std::string_view appID, std::string_view channelID,
                                         int32_t platform, uint8_t method);

// ConstructControl without the player read: the rule lookups and the
// Control around a player record the caller already holds.
errors::Result<Control> NewControl(players::Player player, std::string_view mchID,
                                   std::string_view appType, std::string_view funcTag,
                                   std::string_view appID, std::string_view channelID,
                                   int32_t platform, uint8_t method);

// Whether the ad allow-list applies: always below the recharge level
// `noADValue` (or when it is 0), else by a `prob` percent draw.
bool canWatchAD(int32_t rechargeValue, int32_t noADValue, int32_t prob);

}  // namespace sharesrv::share
