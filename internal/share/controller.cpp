/*
 * Decides whether a request at a function point is offered a share or an ad, and books the result
 * that comes back. NewControl looks up the function point and then the merchant limit, and joins
 * them with the player record in a Control. For an offer, the day's use count is checked first,
 * then getAction draws from the bits that getAllowActions leaves. For a report, reportShare or
 * reportAD changes the counters in player.Data, which later offers read as thresholds, caps and
 * probabilities. Neither report method saves the player, so the caller has to.
 */
#include "internal/share/controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/constant/constant.h"
#include "internal/errs/errs.h"
#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "internal/utils/prob.h"
#include "internal/utils/slices.h"
#include "libs/utils/rand.h"
#include "pkg/log/log.h"
#include "pkg/time/clock.h"
#include "pkg/time/time.h"

namespace sharesrv::share {
namespace {

using constant::ActionTypeDisplayAD;
using constant::ActionTypeShareToFriend;
using constant::ActionTypeShareToGroup;
using constant::ActionTypeShareToTimeline;

constexpr std::string_view kMiniGame = "minigame";
constexpr std::string_view kApp = "app";
constexpr std::string_view kMiniGamePrefix = "m-";

constexpr uint8_t kShareBits =
    ActionTypeShareToTimeline | ActionTypeShareToGroup | ActionTypeShareToFriend;
// The mask for what getAllowActions returns, so an undefined bit in a configured value is dropped
// there.
constexpr uint8_t kAllBits = kShareBits | ActionTypeDisplayAD;

// The value of a table keyed by level or player level, 0 when absent.
template <typename Map>
int32_t ValueAt(const Map& m, int64_t key) {
  using K = typename Map::key_type;
  // The range check comes before the narrowing cast. With a 32-bit key type, 4294967297 would
  // otherwise turn into 1 and find another level's entry.
  if (key < std::numeric_limits<K>::min() || key > std::numeric_limits<K>::max()) return 0;
  auto it = m.find(static_cast<K>(key));
  return it == m.end() ? 0 : it->second;
}

// Tells a stored 0 from a missing key; ValueAt gives 0 for both.
template <typename Map>
bool Has(const Map& m, int64_t key) {
  using K = typename Map::key_type;
  if (key < std::numeric_limits<K>::min() || key > std::numeric_limits<K>::max()) return false;
  return m.contains(static_cast<K>(key));
}

// A percentage test that holds for any configured sum (no overflow).
bool Hit(int64_t percent) {
  // Clamping before the cast keeps a large sum large: 4294967346 cut to 32 bits would become 50.
  // The ends -1 and 101 lie just outside 0 to 100.
  return utils::ProbHit(static_cast<int32_t>(std::clamp<int64_t>(percent, -1, 101)));
}

// Counters never wrap around.
void Inc(int32_t& counter) {
  if (counter < std::numeric_limits<int32_t>::max()) ++counter;
}

// Counts one accepted share or ad of a kind: its day count when it is the
// first today, today's count and the lifetime count.
void CountKind(int32_t& days, int32_t& today, int32_t& total) {
  // The test on today must come before today is raised, or the day would not be counted.
  if (today == 0) Inc(days);
  Inc(today);
  Inc(total);
}

}  // namespace

const std::shared_ptr<const limit::Limit>& EmptyLimit() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto empty = std::make_shared<const limit::Limit>();
  return empty;
}

const std::shared_ptr<const funcpoint::FuncConf>& EmptyFuncConf() {
  static const auto empty = std::make_shared<const funcpoint::FuncConf>();
  return empty;
}

std::string Control::CounterKey() const {
  // "m-settle" of a mini game gives "settle", so a mini game and another app type with the same
  // tag use one count in a player's record. Under another app type a leading "m-" stays.
  std::string_view key = funcTag;
  if (appType == kMiniGame && key.starts_with(kMiniGamePrefix)) {
    key.remove_prefix(kMiniGamePrefix.size());
  }
  return std::string(key);
}

bool Control::startFuncDay() {
  // operator[] adds a zeroed entry for a function without one. Its LastTime of 0 is a day in 1970,
  // so a first use also starts a new day.
  auto& status = player.Data.FuncStatusMap[CounterKey()];
  const auto now = time::Now();
  if (time::SameLocalDay(time::FromUnixSeconds(status.LastTime), now)) return false;
  status.Val = 0;
  status.LastTime = time::UnixSeconds(now);
  return true;
}

bool Control::funcLimitReached() const {
  int32_t daily = funCfg->DailyLimit;
  // A VIP limit of 0 or less leaves the normal limit in force for recharging players too.
  if (RechargeLevel > 0 && funCfg->DailyLimitVIP > 0) daily = funCfg->DailyLimitVIP;
  auto it = player.Data.FuncStatusMap.find(CounterKey());
  const int32_t used = it == player.Data.FuncStatusMap.end() ? 0 : it->second.Val;
  // A daily limit of 0 or less means no limit. With a limit of 3, the third recorded use makes it
  // reached.
  return daily > 0 && used >= daily;
}

bool Control::reachedFuncLimit() {
  // A record whose read failed holds no stored counters: saving it would
  // wipe them, so its new day stays in memory.
  if (!player.Saveable()) return reachedFuncLimitUnsaved();
  // The new day is saved as a compare-and-set: when another request saved
  // first, the fresh record is checked again (its day may have started).
  if (auto err = player.Update(players::ReadTimeout(), [&] { return startFuncDay(); })) {
    // A failed save is only logged; the answer below still comes from the record in memory.
    log::Warnw("save player failed", "error", err.Text(), "mch_id", mchID, "openid", player.OpenID);
  }
  return funcLimitReached();
}

bool Control::reachedFuncLimitUnsaved() {
  startFuncDay();
  return funcLimitReached();
}

uint8_t Control::getAllowActions() const {
  const auto& fc = *funCfg;
  const auto& lim = *limit;
  // The steps below only take bits away from this value, so their order decides which rule sees
  // which bits.
  uint8_t a = fc.AllowActionType;

  if (!fc.AppAction.empty()) {
    if (auto app = fc.AppAction.find(AppID); app != fc.AppAction.end()) {
      if (auto ch = app->second.find(ChannelID); ch != app->second.end()) {
        // The channel's own mask beats the "0" entry. With 7 allowed and {"ch1":3,"0":4}, ch1
        // keeps 3 and other channels keep 4; an app with neither entry is not masked.
        a &= ch->second;
      } else if (auto any = app->second.find("0"); any != app->second.end()) {
        a &= any->second;
      }
    }
  }

  // canWatchAD may use a random draw, so it is asked only while the ad bit is set, and two calls
  // on the same Control can differ.
  if ((a & ActionTypeDisplayAD) &&
      canWatchAD(RechargeLevel, lim.AppRechargeNoAD, lim.AppRechargeNoAdProb)) {
    auto allowed = lim.ADChannelAppID.find(ChannelID);
    if (allowed == lim.ADChannelAppID.end() || !utils::InSliceString(AppID, allowed->second)) {
      a &= static_cast<uint8_t>(~ActionTypeDisplayAD);
      if (a == 0) {
        log::Warnw("埋点只可看广告，但该渠道未添加到可看广告列表中，请检查", "tag", funcTag,
                   "app_type", appType, "app_id", AppID, "channel_id", ChannelID);
      }
    }
  }

  if (!fc.LevelAction.empty()) {
    // The level comes from the count of awarded shares, which reportShare raises. A level without
    // a mask changes nothing.
    auto mask = fc.LevelAction.find(lim.Level(player.Data.FissionUserShareCount));
    if (mask != fc.LevelAction.end()) a &= mask->second;
  }

  if (appType == kMiniGame) {
    if (a == ActionTypeShareToFriend) return a;
    if ((a & ActionTypeDisplayAD) && utils::InSliceString(AppID, lim.MiniADApps) &&
        utils::InSliceInt32(Region / 100 * 100, lim.MiniADRegions)) {
      // Dropping the shares here means that the ad cap further down can leave a listed mini game
      // with 0.
      a = ActionTypeDisplayAD;
    } else {
      a &= ActionTypeShareToGroup | ActionTypeDisplayAD | ActionTypeShareToFriend;
    }
  }

  // The thresholds and the cap below apply only while the ad is open; without it, shares pass
  // unlimited.
  if (!(a & ActionTypeDisplayAD)) return a & kAllBits;

  const auto& d = player.Data;
  // Summed in 64 bits, since three 32-bit counters together could overflow.
  const int64_t shares =
      int64_t{d.TodayShareToTimeline} + d.TodayShareToGroup + d.TodayShareToFriend;
  if (auto per_channel = lim.AppChannelDailyShare.find(ChannelID);
      per_channel != lim.AppChannelDailyShare.end() && per_channel->second > 0 &&
      shares > per_channel->second) {
    return ActionTypeDisplayAD;
  }
  if (lim.DailySuccessShareThreshold > 0 && shares > lim.DailySuccessShareThreshold) {
    return ActionTypeDisplayAD;
  }

  const bool app = appType == kApp;
  const int32_t cap = app ? lim.DailyADApp : lim.DailyAD;
  const int32_t ads = app ? d.TodayAppAD : d.TodayAD;
  if (cap > 0 && ads >= cap) return a & (kAllBits & ~ActionTypeDisplayAD);
  return a & kAllBits;
}

int64_t Control::getADProbability() const {
  return int64_t{constant::ProbNormalToAD} + ValueAt(limit->LevelExtraADProb, PlayerLevel);
}

int64_t Control::getSuccessProbability() const {
  // Each rejection raises the chance: StartProb 40, ProbStep 10 and four rejections give 80,
  // before the level's extra. The sum may pass 100; Hit clamps it.
  return int64_t{funCfg->StartProb} + int64_t{funCfg->ProbStep} * player.Data.ShareRejectCount +
         ValueAt(limit->LevelExtraProb, PlayerLevel);
}

bool Control::isDisableShareToGroup() const {
  return utils::InSliceString(ChannelID, limit->DisableGroupChannels);
}

uint8_t Control::getAction() const {
  const auto& fc = *funCfg;
  uint8_t a = getAllowActions();
  if (a == 0) return 0;

  if (!fc.IPAction.empty()) {
    // Returned without masking by the allowed bits, but only after the empty set has already given
    // 0.
    if (auto fixed = fc.IPAction.find(ClientIP); fixed != fc.IPAction.end()) return fixed->second;
  }

  const std::string_view force = fc.IgnoreForceType ? std::string_view() : ForceType;
  if (force == "ad") {
    // Without the ad bit, a forced ad falls through to the share choice below.
    if (a & ActionTypeDisplayAD) return ActionTypeDisplayAD;
  } else if (force == "share") {
    // A method outside the allowed bits is ignored. One that is allowed replaces the set, so the
    // ad bit as method leaves no share and the result is 0.
    if ((a & kShareBits) && ForceMethod != 0 && (a & ForceMethod)) a = ForceMethod;
  } else if (a & ActionTypeDisplayAD) {
    if (a == ActionTypeDisplayAD) return a;
    bool ordered = false;
    if (!fc.ForceActionOrder.empty()) {
      int32_t used = 0;
      const auto& fsm = player.Data.FuncStatusMap;
      if (auto st = fsm.find(CounterKey()); st != fsm.end()) used = st->second.Val;
      // Today's use count is the index: 0 takes the first entry. Past the end, ADFirst or the draw
      // decides.
      if (used >= 0 && static_cast<size_t>(used) < fc.ForceActionOrder.size()) {
        if (fc.ForceActionOrder[used] == "ad") return ActionTypeDisplayAD;
        ordered = true;  // a share this time, without the draw
      }
    }
    if (!ordered && (fc.ADFirst || Hit(getADProbability()))) return ActionTypeDisplayAD;
  }

  // Shares.
  if (a & ActionTypeShareToFriend) return ActionTypeShareToFriend;
  if (isDisableShareToGroup()) return a & ActionTypeShareToTimeline;
  if (utils::InSliceString(AppID, limit->AppShareGroupIDs)) return a & ActionTypeShareToGroup;
  // The ad bit is still set after a lost draw or a forced share, so it is removed before the
  // shares are compared.
  const uint8_t shares = a & static_cast<uint8_t>(~ActionTypeDisplayAD);
  if (shares == (ActionTypeShareToTimeline | ActionTypeShareToGroup)) {
    return Hit(limit->AllShareTimelineProb) ? ActionTypeShareToTimeline : ActionTypeShareToGroup;
  }
  return shares;
}

errors::Error Control::reportShare(int32_t result, uint8_t action) {
  if (result == -1) return errs::ShareFailed;
  auto& d = player.Data;
  const auto& fc = *funCfg;

  const bool accepted_friend = action == ActionTypeShareToFriend && result == 1;
  // Compares the whole platform value, not a single bit.
  const bool system_ios = platform == constant::PlatformIOS && IsSysShare == 1;
  // A StartProb of 0 or less, or of 100 and above, turns simulated rejection off.
  if (!accepted_friend && fc.StartProb >= 1 && fc.StartProb <= 99 && !system_ios) {
    const int32_t c = d.ShareRejectCount;
    bool reject = false;
    if (fc.RejectLimit) {
      // With Min 2 and Max 5, counts 0 and 1 reject without a draw, 2 to 4 draw, and 5 accepts.
      // The level tables below work the same way.
      if (c < fc.RejectLimit->Min) {
        reject = true;
      } else if (c < fc.RejectLimit->Max) {
        reject = !Hit(getSuccessProbability());
      }
    } else {
      const int64_t lvl = limit->Level(d.FissionUserShareCount);
      if (Has(limit->LevelMinReject, lvl) && c < ValueAt(limit->LevelMinReject, lvl)) {
        reject = true;
      } else if (Has(limit->LevelMaxReject, lvl) && c < ValueAt(limit->LevelMaxReject, lvl)) {
        reject = !Hit(getSuccessProbability());
      }
    }
    if (reject) {
      // Returns before the counters, so a rejected share only raises the reject count.
      Inc(d.ShareRejectCount);
      return errs::ShareReject;
    }
  }

  d.ShareRejectCount = 0;
  // The kind comes from ReportMethod, not from the action argument. Another method counts no kind,
  // yet the award counts below still apply.
  switch (ReportMethod) {
    case ActionTypeShareToTimeline:
      CountKind(d.ShareToTimelineDays, d.TodayShareToTimeline, d.ShareToTimeline);
      break;
    case ActionTypeShareToGroup:
      CountKind(d.ShareToGroupDays, d.TodayShareToGroup, d.ShareToGroup);
      break;
    case ActionTypeShareToFriend:
      CountKind(d.ShareToFriendDays, d.TodayShareToFriend, d.ShareToFriend);
      break;
    default:
      break;
  }
  if (fc.IsAward) {
    Inc(d.TodayAwardShares);
    Inc(d.FissionUserShareCount);
  }
  return {};
}

errors::Error Control::reportAD(int32_t result, std::string_view /*failMsg*/) {
  if (result != 1) return result == -1 ? errs::CloseAD : errs::NoAD;
  auto& d = player.Data;
  if (appType == kApp) {
    CountKind(d.AppADDays, d.TodayAppAD, d.AppAD);
  } else {
    CountKind(d.ADDays, d.TodayAD, d.AD);
  }
  if (funCfg->IsAwardAD) Inc(d.TodayAwardAds);
  d.UpdateTime = time::Time::Now();
  return {};
}

std::string Control::GetRejectMsg(uint8_t action) const {
  if (action == ActionTypeShareToTimeline && !limit->RejectMsgTimeline.empty()) {
    return limit->RejectMsgTimeline;
  }
  auto pick = [this](const std::vector<std::string>& texts) {
    const auto n = static_cast<int64_t>(texts.size());
    int64_t idx = GameRound;
    // Both callers check that the list is not empty, so n is at least 1 and the drawn index is
    // valid.
    if (idx < 0 || idx >= n) idx = libs::utils::Int63n(n);
    return texts[static_cast<size_t>(idx)];
  };
  if (!funCfg->RejectMsg.empty()) return pick(funCfg->RejectMsg);
  if (!limit->RejectMsg.empty()) return pick(limit->RejectMsg);
  return {};
}

bool canWatchAD(int32_t rechargeValue, int32_t noADValue, int32_t prob) {
  // Returns before the draw. A recharge level equal to noADValue already takes the draw.
  if (noADValue == 0 || rechargeValue < noADValue) return true;
  return utils::ProbHit(prob);
}

errors::Result<Control> ConstructControl(std::string_view mchID, std::string_view openid,
                                         std::string_view appType, std::string_view funcTag,
                                         std::string_view appID, std::string_view channelID,
                                         int32_t platform, uint8_t method) {
  players::Player player{std::string(mchID), std::string(openid)};
  if (auto err = player.GetPlayerData(players::ReadTimeout())) {
    // The request goes on with the record as it stands; reachedFuncLimit asks Saveable before it
    // writes.
    log::Warnw("get player failed", "error", err.Text());
  }
  return NewControl(std::move(player), mchID, appType, funcTag, appID, channelID, platform, method);
}

errors::Result<Control> NewControl(players::Player player, std::string_view mchID,
                                   std::string_view appType, std::string_view funcTag,
                                   std::string_view appID, std::string_view channelID,
                                   int32_t platform, uint8_t method) {
  std::string tag(funcTag);
  if (appType == kMiniGame) tag.insert(0, kMiniGamePrefix);

  auto [fc, func_err] = funcpoint::GetFunc(mchID, tag, platform);
  if (func_err) {
    auto wrapped = errors::Wrapf(func_err, "appType:{} funcTag:{}", appType, tag);
    // Any lookup error other than a disabled platform is reported as an unknown tag, with its
    // cause kept in the text.
    const auto& base = errors::Is(func_err, funcpoint::ErrPlatformDisable) ? errs::PlatformDisabled
                                                                           : errs::UnknownFuncTag;
    return {Control{}, errors::Wrap(base, wrapped.Text())};
  }
  if (utils::InSliceString(channelID, fc->OptChannels)) return {Control{}, errs::ChannelDisabled};

  auto [lim, limit_err] = limit::GetLimit(mchID);
  if (limit_err) return {Control{}, errors::Wrap(errs::System, limit_err.Text())};

  // Filled only after the lookups succeed. The request fields such as ForceType and RechargeLevel
  // keep their defaults until the caller sets them.
  Control c;
  c.player = std::move(player);
  c.mchID = std::string(mchID);
  c.funcTag = std::move(tag);
  c.platform = platform;
  c.appType = std::string(appType);
  c.limit = std::move(lim);
  c.funCfg = std::move(fc);
  c.AppID = std::string(appID);
  c.ChannelID = std::string(channelID);
  c.ReportMethod = method;
  return {std::move(c), errors::Error{}};
}

}  // namespace sharesrv::share
