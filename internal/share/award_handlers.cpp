/*
 * Works out what a shared feature earns a player and grants it through OpData. Shake slots, money
 * tree beans and stage beans are stored in Redis, and are claimed there under a fresh token before
 * the grant is sent. If the grant is refused, the claim is put back through that same token; if
 * its outcome is unknown, the claim stays spent, as the player may already have been paid.
 * Settlement and shortage awards have no stored claim: their amount comes from the request, capped
 * by room, or from a random draw. Handlers report through an AwardResult, whose missing props mean
 * nothing was granted.
 */
#include "internal/share/award_handlers.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/share/award_claims.h"
#include "internal/share/award_query.h"
#include "internal/share/award_services.h"
#include "internal/share/proplink/prop_link.h"
#include "internal/share/shake_claims.h"
#include "internal/utils/uuid.h"
#include "libs/utils/rand.h"
#include "libs/utils/strconv.h"
#include "pkg/log/log.h"
#include "pkg/redis/errors.h"
#include "pkg/time/clock.h"

namespace sharesrv::share {
namespace {

// Prop id used for the bean amounts below; shake type 0 maps to the same id.
constexpr int32_t kBeans = 15;
constexpr int64_t kVoucherType = 7;  // the shake prop type capped at 50
constexpr int64_t kVoucherCap = 50;
// One day, started anew by each shake award, since the expiry is set again after the time is
// written.
constexpr std::chrono::seconds kShakeTimeTTL{86400};
// Claim rounds of one request: a claim that found another value than the
// one read reads again. Only a storm of game-side writes to the very same
// claim runs out of them.
constexpr int kClaimRounds = 8;

// Leaves the props unset, which the dispatcher turns into "null" in the response.
AwardResult Catalogue(const errors::Error& value) {
  return {std::nullopt, errs::ErrCode(value), value.Text()};
}
// For answers that keep a catalogue code but need a more exact message.
AwardResult Coded(int32_t code, std::string msg) {
  return {std::nullopt, code, std::move(msg)};
}
AwardResult System() {
  return Catalogue(errs::System);
}
AwardResult OpDataFailed() {
  return Catalogue(errs::OpDataFail);
}

// tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become 2024-03. The result forms part
// of Redis keys, so its padding must not change.
std::string LocalDate(time::TimePoint t) {
  std::tm tm = time::LocalTm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LocalDateTime(time::TimePoint t) {
  std::tm tm = time::LocalTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The claim stays spent: whoever reconciles needs player, function, amount.
void LogUnknownGrant(const api::RequestAward& req, const PropMap& props) {
  log::Errorw("award grant outcome unknown, claim kept spent", "openid", req.OpenID, "func",
              req.Func, "props", PropsText(props));
}

void LogRestoreFailure(const api::RequestAward& req, const PropMap& props,
                       const std::string& token_key, const errors::Error& err) {
  log::Errorw("award claim not restored after a refused grant", "openid", req.OpenID, "func",
              req.Func, "props", PropsText(props), "token", token_key, "error", err);
}

// Restores a claim whose grant was refused; the restore goes through the
// claim's token, so running it again (or late) never credits twice.
void RestoreRefused(const api::RequestAward& req, const PropMap& props,
                    const std::string& token_key, const errors::Result<RestoreStatus>& restored) {
  const auto& [status, err] = restored;
  // Must be tested before the plain error check: this case also carries an error, but the claim
  // may be back already, so logging it as not restored would mislead.
  if (redis::OutcomeUnknown(err)) {
    // It may still run: the token's state says whether the claim is back,
    // and a restore run through the token again never puts it back twice.
    log::Errorw("award claim restore outcome unknown, the token tells whether it was put back",
                "openid", req.OpenID, "func", req.Func, "props", PropsText(props), "token",
                token_key, "error", err);
    return;
  }
  if (err) return LogRestoreFailure(req, props, token_key, err);
  // Without an error the status is valid. The two statuses handled here leave the claim unrestored
  // and are logged; other values end the function silently.
  if (status == RestoreStatus::kNotTaken) {
    return LogRestoreFailure(req, props, token_key,
                             errors::New("no claim recorded under the token"));
  }
  if (status == RestoreStatus::kChanged) {
    return LogRestoreFailure(req, props, token_key,
                             errors::New("the claim's place was written meanwhile"));
  }
}

// Uses the services' own token source if one is set, else a UUID. An empty token gives an empty
// key, which callers must treat as a failure before they run a claim.
std::string NewTokenKey(const AwardServices& svc) {
  std::string token = svc.new_token ? svc.new_token() : utils::UUID();
  return token.empty() ? std::string() : ClaimTokenKey(token);
}

// kGone means there was nothing left to take and is answered as no award, while kFailed covers
// errors and outcomes that could not be settled and is answered as a system error.
enum class Take { kTaken, kGone, kFailed };

// Settles a claim whose script may or may not have run. kTaken: it ran, and
// `taken` holds what it took. Otherwise it did not and never will, or Redis
// stayed away for the whole bound: then the entry names what may have been
// taken and the token key that tells.
Take SettleUnknown(const AwardServices& svc, redis::Client& rds, const api::RequestAward& req,
                   const std::string& token_key, std::string_view amount,
                   const errors::Error& cause, std::string& taken) {
  // Asks through the token rather than running the claim again, and gives up once settle_within
  // has passed.
  auto [settled, err] = SettleClaim(rds, token_key, svc.settle_within);
  if (err) {
    log::Errorw("award claim outcome unknown, claim may have been taken", "openid", req.OpenID,
                "func", req.Func, "amount", amount, "token", token_key, "error", cause,
                "settle_error", err);
    return Take::kFailed;
  }
  if (settled.state == Settled::kTaken) {
    log::Warnw("award claim settled as taken after an unknown outcome", "openid", req.OpenID,
               "func", req.Func, "amount", amount, "token", token_key, "error", cause);
    // Assigned after the log entry on purpose: TakeBeans passes the same string as `amount` and
    // `taken`, so moving into it earlier would spoil the logged amount.
    taken = std::move(settled.value);
    return Take::kTaken;
  }
  log::Errorw("award claim settled as not taken after an unknown outcome", "openid", req.OpenID,
              "func", req.Func, "amount", amount, "token", token_key, "error", cause);
  return Take::kFailed;
}

// Takes a claim of beans whose text `value` was read before: `claim` runs
// the claim script expecting a value. On kTaken `value` is what was taken.
Take TakeBeans(const AwardServices& svc, redis::Client& rds, const api::RequestAward& req,
               const std::string& token_key, std::string& value,
               const std::function<errors::Result<ClaimOutcome>(const std::string&)>& claim) {
  // If "100" was read but the script finds "150", `value` becomes "150" and the next round claims
  // expecting that. An amount is thus only taken when it matches the one last seen.
  for (int round = 0; round < kClaimRounds; ++round) {
    // Hook that runs between reading a value and claiming it, once per round, which is where
    // another writer could get in.
    if (svc.before_claim) svc.before_claim();
    auto [outcome, err] = claim(value);
    if (err) {
      // Another round would be wrong here, because the script may already have taken the beans;
      // the token has to decide.
      if (redis::OutcomeUnknown(err))
        return SettleUnknown(svc, rds, req, token_key, value, err, value);
      log::Errorw("award claim failed", "openid", req.OpenID, "func", req.Func, "amount", value,
                  "error", err);
      return Take::kFailed;
    }
    switch (outcome.status) {
      case ClaimStatus::kTaken:
        value = std::move(outcome.value);
        return Take::kTaken;
      case ClaimStatus::kGone:
        return Take::kGone;
      case ClaimStatus::kChanged:
        value = std::move(outcome.value);  // read again
        continue;
      // Leaves the switch and reaches the error below; the other cases return or start the next
      // round.
      case ClaimStatus::kSpent:
        break;
    }
    log::Errorw("award claim failed", "openid", req.OpenID, "func", req.Func, "token", token_key,
                "error", "the token was used already");
    return Take::kFailed;
  }
  log::Errorw("award claim failed", "openid", req.OpenID, "func", req.Func, "error",
              "the value kept changing");
  return Take::kFailed;
}

using BeanClaim = std::function<errors::Result<ClaimOutcome>(const std::string& expect,
                                                             const std::string& token_key)>;

// Takes the beans read as `value` under a new token, whose key is left in
// `token_key`: nullopt once taken (`value` is then what was taken), else
// the answer to give.
std::optional<AwardResult> TakeUnderNewToken(const AwardServices& svc, redis::Client& rds,
                                             const api::RequestAward& req, std::string& value,
                                             std::string& token_key, const BeanClaim& claim) {
  // All claim rounds share this one key, and the caller needs it later to restore a refused grant.
  // It's checked before any script runs, so a missing token costs the player nothing.
  token_key = NewTokenKey(svc);
  if (token_key.empty()) {
    log::Errorw("award claim without a token", "openid", req.OpenID, "func", req.Func);
    return System();
  }
  // Binds the token, so TakeBeans can retry with a new expected value without knowing which kind
  // of claim it runs.
  auto with_token = [&](const std::string& expect) { return claim(expect, token_key); };
  switch (TakeBeans(svc, rds, req, token_key, value, with_token)) {
    case Take::kFailed:
      return System();
    case Take::kGone:
      return Catalogue(errs::NoAward);
    case Take::kTaken:
      break;
  }
  return std::nullopt;
}

// Returns null when Redis isn't set up; the handlers then answer with a system error, having
// claimed nothing.
redis::Client* AwardRedis(const AwardServices& svc, const api::RequestAward& req) {
  if (!svc.redis) log::Errorw("award redis not set up", "func", req.Func, "openid", req.OpenID);
  return svc.redis;
}

// Shake ------------------------------------------------------------------

struct ShakeParams {
  // The server and room ids stay 0 for ver=2 requests; they are used only in the report row, not
  // for the claim or the grant.
  int64_t index = 0;
  std::string date;
  int64_t server_id = 0;
  int64_t room_id = 0;
};

// Returns nullopt when `p` is ready to use, otherwise the answer to give. On an error `p` may be
// partly filled.
std::optional<AwardResult> ReadShakeParams(const api::RequestAward& req, ShakeParams& p) {
  if (req.Custom.empty()) return Catalogue(errs::MissParam);
  auto [q, err] = ParseAwardQuery(req.Custom);
  if (err) return Catalogue(errs::ParamInvalid);
  p.index = q.Int64("shake_index");
  // Zero counts as missing, so a slot with index 0 can't be asked for.
  if (p.index == 0) return Coded(errs::ErrCode(errs::MissParam), "shake index was empty");
  p.date = q.First("date");
  // The date picks the day's Redis keys, so a request without one claims from today, in local
  // time.
  if (p.date.empty()) p.date = LocalDate(time::Now());
  if (q.Int64("ver") != 2) {
    p.server_id = q.Int64("server_id");
    if (p.server_id == 0) return Coded(errs::ErrCode(errs::MissParam), "server id was empty");
    p.room_id = q.Int64("room_id");
    if (p.room_id == 0) return Coded(errs::ErrCode(errs::MissParam), "room id was empty");
  }
  return std::nullopt;
}

// Both versions are kept because the grant uses the capped count, while the warning compares it
// with the original.
struct ShakeMark {
  ShakeSlot before;  // the slot as claimed
  ShakeSlot after;   // marked claimed, count capped
  int32_t prop_id = 0;
};

// kNoSlot and kRepeated are answered with code 0 and no props; kFailed becomes a system error.
enum class ShakeStep { kMarked, kNoSlot, kRepeated, kFailed };

// Marks the slot claimed with one script that rewrites only the slot's own
// bytes, so claims of other slots of the player never fail this one.
ShakeStep MarkShakeSlot(const AwardServices& svc, redis::Client& rds, const std::string& key,
                        const api::RequestAward& req, const std::string& index,
                        const std::string& token_key, ShakeMark& mark) {
  // Every round reads the slot again, so the checks and the new text are based on what the script
  // is told to expect.
  for (int round = 0; round < kClaimRounds; ++round) {
    auto [peek, err] = PeekShakeSlot(rds, key, req.OpenID, index);
    if (err) {
      log::Errorw("shake slots not read", "key", key, "openid", req.OpenID, "error", err);
      return ShakeStep::kFailed;
    }
    // Here the player has no slots at all; further down the player has slots, but not this index.
    if (peek.text.empty()) return ShakeStep::kNoSlot;
    // Decodes the whole text although one slot is needed, and does so before has_slot is looked
    // at, so damaged data is reported as a failure and not as a missing slot.
    if (auto [slots, derr] = DecodeShakeSlots(peek.text); derr) {
      log::Errorw("shake slots unreadable", "key", key, "openid", req.OpenID, "error", derr);
      return ShakeStep::kFailed;
    }
    if (!peek.has_slot) return ShakeStep::kNoSlot;
    auto [slot_value, perr] = json::Parse(peek.Slot());
    // Carries a parse error over into the slot result, so one check below covers both steps.
    auto [slot, serr] =
        perr ? errors::Result<ShakeSlot>{ShakeSlot{}, perr} : ReadShakeSlot(slot_value);
    if (serr) {
      log::Errorw("shake slot unreadable", "key", key, "openid", req.OpenID, "index", index,
                  "error", serr);
      return ShakeStep::kFailed;
    }
    if (slot.claimed != 0) return ShakeStep::kRepeated;
    auto prop_id = ShakePropID(slot.type);
    // Stops before the slot is marked, so a type that can't be granted leaves the slot unclaimed.
    if (!prop_id) {
      log::Errorw("shake slot of an unknown prop type", "key", key, "openid", req.OpenID, "index",
                  index, "prop_type", slot.type);
      return ShakeStep::kFailed;
    }
    ShakeSlot after = slot;
    // A type 7 slot with count 80 is marked and granted as 50; one with 50 or less keeps its
    // count.
    if (*prop_id >= 0 && slot.type == kVoucherType && slot.count > kVoucherCap)
      after.count = kVoucherCap;
    after.claimed = 1;
    // The script is given the slot's text as it was read, not encoded afresh, so a difference in
    // formatting alone isn't passed on as a changed slot.
    const std::string before_text(peek.Slot());
    if (svc.before_claim) svc.before_claim();
    auto [outcome, cerr] =
        ClaimShakeSlot(rds, key, req.OpenID, index, before_text, EncodeShakeSlot(after), token_key);
    if (cerr) {
      if (!redis::OutcomeUnknown(cerr)) {
        log::Errorw("shake slot not marked", "key", key, "openid", req.OpenID, "error", cerr);
        return ShakeStep::kFailed;
      }
      std::string taken;
      const std::string amount = "slot " + index + " " + before_text;
      // If the token shows the claim was taken, the code goes on to fill `mark` from the slot
      // already read; the text in `taken` isn't needed.
      if (SettleUnknown(svc, rds, req, token_key, amount, cerr, taken) != Take::kTaken)
        return ShakeStep::kFailed;
    } else if (outcome.status == ClaimStatus::kSpent) {
      log::Errorw("shake slot not marked", "key", key, "openid", req.OpenID, "token", token_key,
                  "error", "the token was used already");
      return ShakeStep::kFailed;
    } else if (outcome.status != ClaimStatus::kTaken) {
      continue;  // the slot changed or went: read again
    }
    // Filled in only on success; callers must not read `mark` after another result.
    mark = ShakeMark{slot, after, *prop_id};
    return ShakeStep::kMarked;
  }
  log::Errorw("shake slot not marked: the slot kept changing", "key", key, "openid", req.OpenID,
              "index", index);
  return ShakeStep::kFailed;
}

// Reports the award after it has been settled. An error, or no client to send with, is only
// logged, because the player's answer must not depend on it.
void SendLuckyShakeRow(const AwardServices& svc, const api::RequestAward& req, const ShakeParams& p,
                       const ShakeMark& mark) {
  plinto::protocol::ArgSLS row;
  row.Table = "lucky_shake";
  // Numbers are sent as text, and prop_count is the capped count, not the one first stored.
  row.Data = {
      {"appid", req.AppID},
      {"channelid", req.ChannelID},
      {"action", "ok"},
      {"userid", req.OpenID},
      {"server_id", std::to_string(p.server_id)},
      {"room_id", std::to_string(p.room_id)},
      {"shake_index", std::to_string(p.index)},
      {"prop_type", std::to_string(mark.after.type)},
      {"prop_count", std::to_string(mark.after.count)},
      {"prop_begin", std::to_string(mark.after.begin)},
      {"prop_end", std::to_string(mark.after.end)},
      {"time", LocalDateTime(time::Now())},
  };
  errors::Error err = svc.insert_sls ? svc.insert_sls(row) : errors::New("no platform client");
  if (err) log::Errorw("call zarn.InsertSLS failed", "error", err);
}

// Money tree and stage doubling --------------------------------------------

AwardResult ClaimedBeansFailed(const api::RequestAward& req, const PropMap& props,
                               GrantOutcome outcome, const std::string& token_key,
                               const std::function<errors::Result<RestoreStatus>()>& restore) {
  // Only a refusal may put the beans back. After an unknown outcome they may have been paid, and a
  // restored claim could then be paid a second time. The player gets the same answer in both
  // cases.
  if (outcome == GrantOutcome::kRefused) {
    RestoreRefused(req, props, token_key, restore());
  } else {
    LogUnknownGrant(req, props);
  }
  return OpDataFailed();
}

// Settlement screens --------------------------------------------------------

struct RoomCap {
  // The most beans one request can get in a room, and the text logged when the request asked for
  // more.
  int64_t cap;
  const char* warning;
};

// Caps are keyed by room_type, and a room without an entry is refused. `win` affects only the
// error answers, not the amount.
struct SettleRules {
  bool win;
  std::map<int64_t, RoomCap> caps;
};

const SettleRules& FailRules() {
  static const SettleRules rules{
      false,
      {
          {0, {2000, "balance_give,预警，出现大于2000豆豆的客户端上报数据"}},
          {1, {4000, "balance_give,预警，出现大于4000豆豆的客户端上报数据"}},
          {2, {10000, "balance_give,预警，出现大于10000豆豆的客户端上报数据"}},
          {3, {30000, "balance_give,预警，出现大于30000豆豆的客户端上报数据"}},
          {4, {60000, "balance_give,预警，出现大于30000豆豆的客户端上报数据"}},
      }};
  return rules;
}

// Knows rooms 0 to 2 only, so room_type=3 is accepted on the losing screen but refused on the
// winning one.
const SettleRules& WinRules() {
  static const SettleRules rules{
      true,
      {
          {0, {2000, "balance_give,预警，出现大于10000豆豆的客户端上报数据"}},
          {1, {4000, "balance_give,预警，出现大于4000豆豆的客户端上报数据"}},
          {2, {10000, "balance_give,预警，出现大于10000豆豆的客户端上报数据"}},
      }};
  return rules;
}

// Takes the amount from the "give" field of the custom query. With the losing rules,
// room_type=1&give=5000 is granted as 4000, and give=300 stays 300. Nothing is claimed in Redis,
// so a failed grant has nothing to restore.
AwardResult AwardSettle(const api::RequestAward& req, const SettleRules& rules) {
  // The two screens answer their parameter errors with different codes.
  const int32_t room_code = errs::ErrCode(rules.win ? errs::MissParam : errs::ParamInvalid);
  if (req.OpenID.empty() || req.Custom.empty()) return Catalogue(errs::MissParam);
  auto [q, err] = ParseAwardQuery(req.Custom);
  if (err) {
    return rules.win ? Coded(errs::ErrCode(errs::ParamInvalid), "params parse error")
                     : Catalogue(errs::ParamInvalid);
  }
  // Presence is tested separately because room 0 is valid, so a zero can't stand for a missing
  // room here.
  if (!q.Has("room_type")) return Coded(room_code, "room type was empty");
  auto cap = rules.caps.find(q.Int64("room_type"));
  if (cap == rules.caps.end()) return Coded(room_code, "room type was error");
  if (!q.Has("give")) return Coded(room_code, "give was empty");
  auto uid = AwardUserID(req.OpenID);
  if (!uid) return Catalogue(errs::ParamInvalid);

  int64_t beans = q.Int64("give");
  // Going over the cap is logged but isn't an error: the player is still granted the capped
  // amount.
  if (beans > cap->second.cap) {
    log::Info(cap->second.warning);
    beans = cap->second.cap;
  }
  PropMap props{{kBeans, beans}};
  // A refused and an unknown grant get the same answer here, since there's no claim whose fate
  // depends on the difference.
  if (OpData(*uid, "share", props, {"settle", req.ShareType, req.Func}, 0) !=
      GrantOutcome::kGranted) {
    log::Errorf("[结算界面]ZARN道具操作失败,用户：{},prop:{}", req.OpenID, PropsText(props));
    return OpDataFailed();
  }
  return {props, 0, ""};
}

}  // namespace

// Accepts 1 to 10 decimal digits whose value is between 1 and 4294967295. Ten digits can't
// overflow the 64-bit sum, so the range is checked once at the end: "42" gives 42, while
// "4294967296", "0" and "4a" give nullopt.
std::optional<uint32_t> AwardUserID(std::string_view open_id) {
  if (open_id.empty() || open_id.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : open_id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// Three kinds of result: a prop id to grant, -1 for types 1 and 2, which are claimed without a
// grant, and nullopt for types that are refused. Type 7 gives 16, for example.
std::optional<int32_t> ShakePropID(int64_t prop_type) {
  static constexpr int32_t kTable[] = {15,  -1,  -1, 409, 404, 411, 0,   16,
                                       275, 274, 7,  272, 273, 281, 278, 280};
  // Type 6 is refused although the table has an entry for it, and that entry only keeps the later
  // types at their index.
  if (prop_type < 0 || prop_type > 15 || prop_type == 6) return std::nullopt;
  return kTable[prop_type];
}

// The order matters: parameters and user id are checked before Redis is touched, the slot is
// marked before the grant, and the time and report follow only when the grant hasn't failed.
AwardResult awardShake(const api::RequestAward& req) {
  ShakeParams p;
  if (auto bad = ReadShakeParams(req, p)) return *bad;
  auto uid = AwardUserID(req.OpenID);
  if (!uid) return Catalogue(errs::ParamInvalid);
  auto svc = CurrentAwardServices();
  redis::Client* rds = AwardRedis(*svc, req);
  if (!rds) return System();

  // One key per day, such as shake_award_2024-03-05, with the player's slots stored under the open
  // id.
  const std::string key = "shake_award_" + p.date;
  const std::string index = std::to_string(p.index);
  const std::string token_key = NewTokenKey(*svc);
  if (token_key.empty()) {
    log::Errorw("award claim without a token", "openid", req.OpenID, "func", req.Func);
    return System();
  }
  ShakeMark mark;
  // From kMarked on the slot is spent, so each later exit must either grant, restore or log it.
  switch (MarkShakeSlot(*svc, *rds, key, req, index, token_key, mark)) {
    case ShakeStep::kFailed:
      return System();
    case ShakeStep::kNoSlot:
      log::Errorf("[摇一摇]ZARN道具操作失败,用户：{},没有奖励信息重复请求", req.OpenID);
      return {std::nullopt, 0, ""};
    case ShakeStep::kRepeated:
      log::Errorf("[摇一摇]ZARN道具操作失败,用户：{},重复请求奖励", req.OpenID);
      return {std::nullopt, 0, ""};
    case ShakeStep::kMarked:
      break;
  }

  std::optional<PropMap> props;
  // With a negative prop id nothing is sent to the prop service: the slot stays marked, props stay
  // unset, and the request still succeeds.
  if (mark.prop_id >= 0) {
    if (mark.after.count != mark.before.count) {
      log::Errorf("[摇一摇]礼券警告,用户：{},操作类型：{},数量：{}", req.OpenID, mark.before.type,
                  mark.before.count);
    }
    props = PropMap{{mark.prop_id, mark.after.count}};
    GrantOutcome outcome =
        OpData(*uid, "box", *props, {"shake", req.ShareType, std::to_string(req.GameID)}, 0);
    if (outcome != GrantOutcome::kGranted) {
      log::Errorf("[摇一摇]ZARN道具操作失败,用户：{},操作类型：{},数量：{}", req.OpenID,
                  mark.after.type, mark.after.count);
      // The slot goes back only after a clear refusal; with an unknown outcome it stays claimed
      // and is logged.
      if (outcome == GrantOutcome::kRefused) {
        RestoreRefused(req, *props, token_key,
                       RestoreShakeSlot(*rds, key, req.OpenID, token_key, svc->settle_within));
      } else {
        LogUnknownGrant(req, *props);
      }
      return OpDataFailed();
    }
  }

  const std::string time_key = "shake_time_" + p.date;
  // From here on the award is final, so errors are logged and don't change the answer.
  if (auto [n, err] =
          rds->HSet(time_key, req.OpenID, std::to_string(time::UnixSeconds(time::Now())));
      err) {
    log::Errorw("shake time not written", "key", time_key, "openid", req.OpenID, "error", err);
  }
  if (auto [ok, err] = rds->Expire(time_key, kShakeTimeTTL); err) {
    log::Errorw("shake time expiry not set", "key", time_key, "error", err);
  }
  SendLuckyShakeRow(*svc, req, p, mark);
  return {props, 0, ""};
}

// Pays out the beans stored for the player in one Redis hash. A field "500" for player 42 is
// claimed first, then granted as 500 of prop 15, and a refusal puts those 500 back.
AwardResult awardMoneyTree(const api::RequestAward& req) {
  static constexpr std::string_view kKey = "money_tree_share_money";
  if (req.OpenID.empty()) return Catalogue(errs::MissParam);
  auto uid = AwardUserID(req.OpenID);
  if (!uid) return Catalogue(errs::ParamInvalid);
  auto svc = CurrentAwardServices();
  redis::Client* rds = AwardRedis(*svc, req);
  if (!rds) return System();

  auto [value, err] = rds->HGet(kKey, req.OpenID);
  // Nil just means no field for this player; it goes on with an empty value and is answered as no
  // award, not as a system error.
  if (err && !errors::Is(err, redis::Nil)) {
    log::Errorw("money tree claim not read", "openid", req.OpenID, "error", err);
    return System();
  }
  if (value.empty() || value == "0") return Catalogue(errs::NoAward);
  std::string token_key;
  auto claim = [&](const std::string& expect, const std::string& token) {
    return ClaimHashField(*rds, kKey, req.OpenID, expect, token);
  };
  if (auto answer = TakeUnderNewToken(*svc, *rds, req, value, token_key, claim)) return *answer;
  // Parsed only after the claim, because `value` may have changed during the rounds and now holds
  // what was really taken.
  int64_t beans = libs::utils::Atoi64(value, 0);
  PropMap props{{kBeans, beans}};
  GrantOutcome outcome = OpData(*uid, "moneytree", props, {"double", req.ShareType}, 0);
  if (outcome == GrantOutcome::kGranted) return {props, 0, ""};
  log::Errorf("[摇钱树]ZARN道具操作失败,用户：{},豆豆数量：{}", req.OpenID, value);
  // The lambda borrows local variables, which is fine because it's called, if at all, before this
  // function returns.
  return ClaimedBeansFailed(req, props, outcome, token_key, [&] {
    return RestoreHashField(*rds, kKey, req.OpenID, beans, token_key, svc->settle_within);
  });
}

AwardResult awardFailGiveMoney(const api::RequestAward& req) {
  return AwardSettle(req, FailRules());
}

AwardResult awardWinGiveMoney(const api::RequestAward& req) {
  return AwardSettle(req, WinRules());
}

// Works like the money tree, except that the beans sit in a Redis key of their own instead of a
// hash field.
AwardResult awardGdSjStage(const api::RequestAward& req) {
  if (req.OpenID.empty()) return Catalogue(errs::MissParam);
  auto uid = AwardUserID(req.OpenID);
  if (!uid) return Catalogue(errs::ParamInvalid);
  auto svc = CurrentAwardServices();
  redis::Client* rds = AwardRedis(*svc, req);
  if (!rds) return System();

  // Func is part of the key, so gd_stage_double_42 and m-gd_stage_double_42 are separate claims of
  // the same player.
  const std::string key = req.Func + "_" + req.OpenID;
  auto [value, err] = rds->Get(key);
  if (err && !errors::Is(err, redis::Nil)) {
    log::Errorw("stage doubling claim not read", "key", key, "error", err);
    return System();
  }
  if (value.empty() || value == "0") return Catalogue(errs::NoAward);
  std::string token_key;
  auto claim = [&](const std::string& expect, const std::string& token) {
    return ClaimKey(*rds, key, expect, token);
  };
  if (auto answer = TakeUnderNewToken(*svc, *rds, req, value, token_key, claim)) return *answer;
  // The claimed amount counts, not the one first read; the same number is later granted and, on
  // refusal, restored.
  int64_t beans = libs::utils::Atoi64(value, 0);
  PropMap props{{kBeans, beans}};
  GrantOutcome outcome = OpData(*uid, "share", props, {req.Func, req.ShareType}, 0);
  if (outcome == GrantOutcome::kGranted) return {props, 0, ""};
  log::Errorf("[掼蛋升级]ZARN道具操作失败,用户：{},豆豆数量：{}", req.OpenID, value);
  return ClaimedBeansFailed(req, props, outcome, token_key, [&] {
    return RestoreKey(*rds, key, beans, token_key, svc->settle_within);
  });
}

// Needs no stored claim: the amount is drawn anew for each request, and after a failed grant
// there's nothing to put back.
AwardResult awardLackMoney(const api::RequestAward& req) {
  if (req.OpenID.empty()) return Catalogue(errs::MissParam);
  auto uid = AwardUserID(req.OpenID);
  if (!uid) return Catalogue(errs::ParamInvalid);
  // A multiple of 100 beans: a draw of 37 gives 3700.
  int64_t beans = libs::utils::RandInt(30, 45) * 100;
  PropMap props{{kBeans, beans}};
  if (OpData(*uid, "share", props, {req.Func, req.ShareType}, 0) != GrantOutcome::kGranted) {
    log::Errorf("[豆豆不足]ZARN道具操作失败,用户：{},豆豆数量：{}", req.OpenID, beans);
    return OpDataFailed();
  }
  // This handler answers "ok" on success, where the others in this file leave the message empty.
  return {props, 0, "ok"};
}

}  // namespace sharesrv::share
