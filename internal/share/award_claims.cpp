/*
 * Takes and restores awards in Redis through Lua scripts, which Redis runs atomically, and reads
 * and writes the JSON of shake slots. The token key links the steps: a claim writes "taken", a
 * settle reads the state or writes "void" when there is none, and a restore turns "taken" into
 * "restored". A claim is sent once, because a second run under its token would answer "spent";
 * settles and restores go through EvalRepeatable, as running them again leaves the same state. The
 * Read functions turn replies into enums and reject unexpected shapes.
 */
#include "internal/share/award_claims.h"

#include <algorithm>
#include <string>

#include "pkg/json/quote.h"
#include "pkg/redis/errors.h"
#include "pkg/task/task.h"

namespace sharesrv::share {
namespace {

constexpr std::string_view kTokenPrefix = "award_claim:";

// KEYS: hash, token key. ARGV: field, value read before, token life (s).
// Missing, empty and "0" mean nothing to claim and leave the field alone.
constexpr std::string_view kClaimHashField = R"(
if redis.call('EXISTS', KEYS[2]) == 1 then return {'spent'} end
local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v or v == '' or v == '0' then return {'gone'} end
if v ~= ARGV[2] then return {'changed', v} end
redis.call('HDEL', KEYS[1], ARGV[1])
redis.call('HSET', KEYS[2], 'state', 'taken', 'value', v)
redis.call('EXPIRE', KEYS[2], ARGV[3])
return {'taken', v}
)";

// KEYS: key, token key. ARGV: value read before, token life (s).
constexpr std::string_view kClaimKey = R"(
if redis.call('EXISTS', KEYS[2]) == 1 then return {'spent'} end
local v = redis.call('GET', KEYS[1])
if not v or v == '' or v == '0' then return {'gone'} end
if v ~= ARGV[1] then return {'changed', v} end
local ttl = redis.call('PTTL', KEYS[1])
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[2], 'state', 'taken', 'value', v, 'pttl', ttl)
redis.call('EXPIRE', KEYS[2], ARGV[2])
return {'taken', v, ttl}
)";

// KEYS: token key. ARGV: token life (s).
constexpr std::string_view kSettle = R"(
local r = redis.call('HMGET', KEYS[1], 'state', 'value')
if r[1] then return {r[1], r[2] or ''} end
redis.call('HSET', KEYS[1], 'state', 'void')
redis.call('EXPIRE', KEYS[1], ARGV[1])
return {'void', ''}
)";

// KEYS: hash, token key. ARGV: field, amount.
// 1 restored, 2 restored before, 0 nothing taken under the token.
constexpr std::string_view kRestoreHashField = R"(
local r = redis.call('HMGET', KEYS[2], 'state', 'value')
if r[1] == 'restored' then return 2 end
if r[1] ~= 'taken' then return 0 end
local cur = redis.call('HGET', KEYS[1], ARGV[1])
if not cur or cur == '' then
  redis.call('HSET', KEYS[1], ARGV[1], r[2])
else
  redis.call('HINCRBY', KEYS[1], ARGV[1], ARGV[2])
end
redis.call('HSET', KEYS[2], 'state', 'restored')
return 1
)";

// KEYS: key, token key. ARGV: amount.
constexpr std::string_view kRestoreKey = R"(
local r = redis.call('HMGET', KEYS[2], 'state', 'value', 'pttl')
if r[1] == 'restored' then return 2 end
if r[1] ~= 'taken' then return 0 end
local cur = redis.call('GET', KEYS[1])
if not cur or cur == '' then
  if tonumber(r[3]) and tonumber(r[3]) > 0 then
    redis.call('SET', KEYS[1], r[2], 'PX', r[3])
  else
    redis.call('SET', KEYS[1], r[2])
  end
else
  redis.call('INCRBY', KEYS[1], ARGV[1])
end
redis.call('HSET', KEYS[2], 'state', 'restored')
return 1
)";

// Pause between two tries of a repeatable script.
constexpr std::chrono::milliseconds kRetryPause{100};

// Script arguments are text: two days become "172800". The claim and settle scripts set this life;
// the restore scripts only change the state, so the record keeps the life it has left.
std::string TokenLife() {
  return std::to_string(kClaimTokenTTL.count());
}

errors::Error Unexpected(std::string_view what) {
  return errors::New("claim: unexpected reply to " + std::string(what));
}

}  // namespace

// Takes the result by value so that the claimed text can be moved out. An error from Eval is
// passed on unchanged, which lets the caller still test it with redis::OutcomeUnknown.
errors::Result<ClaimOutcome> ReadClaimReply(errors::Result<redis::Reply> res) {
  auto& [reply, err] = res;
  if (err) return {ClaimOutcome{}, err};
  if (reply.type != redis::Reply::Type::Array || reply.elements.empty() ||
      reply.elements[0].type != redis::Reply::Type::String) {
    return {ClaimOutcome{}, Unexpected("a claim")};
  }
  ClaimOutcome out;
  const std::string& status = reply.elements[0].str;
  if (status == "taken") {
    out.status = ClaimStatus::kTaken;
  } else if (status == "gone") {
    out.status = ClaimStatus::kGone;
  } else if (status == "changed") {
    out.status = ClaimStatus::kChanged;
  } else if (status == "spent") {
    out.status = ClaimStatus::kSpent;
  } else {
    return {ClaimOutcome{}, Unexpected("a claim")};
  }
  // "gone" and "spent" come alone and leave the value empty; "taken" and "changed" bring a second
  // element.
  if (reply.elements.size() > 1) out.value = std::move(reply.elements[1].str);
  // PTTL answers -1 for a key without expiry, and any negative number is stored as -1. The hash
  // script sends no third element, so the default -1 stays.
  if (reply.elements.size() > 2 && reply.elements[2].type == redis::Reply::Type::Integer)
    out.pttl_ms = reply.elements[2].integer < 0 ? -1 : reply.elements[2].integer;
  return {std::move(out), errors::Error{}};
}

// Recurses into arrays and objects and appends everything to the one string, without spaces
// between tokens.
void AppendJSON(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      out += "null";
      break;
    case json::Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case json::Value::Kind::kNumber:
      // The literal is copied as text: 1.50 stays 1.50, and long integers lose no digits.
      out += v.text;
      break;
    case json::Value::Kind::kString:
      json::AppendQuoted(out, v.text);
      break;
    case json::Value::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        AppendJSON(out, v.items[i]);
      }
      out += ']';
      break;
    case json::Value::Kind::kObject:
      out += '{';
      // Members keep their order, and a key that occurs twice is written twice.
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        json::AppendQuoted(out, v.members[i].key);
        out += ':';
        AppendJSON(out, v.members[i].value);
      }
      out += '}';
      break;
  }
}

// Fills the text, because that is what AppendJSON writes for a number.
json::Value Number(int64_t n) {
  json::Value v;
  v.kind = json::Value::Kind::kNumber;
  v.text = std::to_string(n);
  return v;
}

// Token "abc" gives "award_claim:abc". The claim, settle and restore of one request must all use
// this same key.
std::string ClaimTokenKey(std::string_view token) {
  return std::string(kTokenPrefix) + std::string(token);
}

// The order of keys and arguments must match the script. With 500 stored and 500 expected, the
// field is deleted and 500 recorded. With 400 expected, the reply is "changed" with 500 and no
// record is written, so the same token can serve another try.
errors::Result<ClaimOutcome> ClaimHashField(redis::Client& rds, std::string_view key,
                                            std::string_view field, std::string_view expect,
                                            std::string_view token_key) {
  return ReadClaimReply(rds.Eval(kClaimHashField, {std::string(key), std::string(token_key)},
                                 {std::string(field), std::string(expect), TokenLife()}));
}

// The script reads PTTL before DEL, since the remaining life is lost with the key, and records it
// for RestoreKey.
errors::Result<ClaimOutcome> ClaimKey(redis::Client& rds, std::string_view key,
                                      std::string_view expect, std::string_view token_key) {
  return ReadClaimReply(rds.Eval(kClaimKey, {std::string(key), std::string(token_key)},
                                 {std::string(expect), TokenLife()}));
}

errors::Result<redis::Reply> EvalRepeatable(redis::Client& rds, std::string_view script,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds within) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  // One deadline covers all tries and pauses; each try gets only the time that is left.
  const auto end = steady_clock::now() + within;
  // Returned as it is when `within` is zero or negative, because then no try is made.
  errors::Error last = redis::ErrCallBound;
  // Once a try may have run, so may the script, whatever later tries met
  // (a dial that failed says nothing of the try before it).
  errors::Error unknown;
  for (;;) {
    // Rounds up, so that 0.4 ms left still counts as 1 ms and not as a bound of zero.
    auto left = std::chrono::ceil<milliseconds>(end - steady_clock::now());
    if (left <= milliseconds(0)) return {redis::Reply{}, unknown ? unknown : last};
    auto [reply, err] = rds.Eval(script, keys, args, left);
    // An error reply is an answer too: the script ran into something, such as HINCRBY on a text
    // that is no integer, so it is not repeated.
    if (!err || reply.type == redis::Reply::Type::Error) return {std::move(reply), err};
    last = err;
    if (!unknown && redis::OutcomeUnknown(err)) unknown = err;
    left = std::chrono::ceil<milliseconds>(end - steady_clock::now());
    // The pause never passes the deadline: with 30 ms left it lasts 30 ms, not 100.
    if (left > milliseconds(0)) task::SleepFor(std::min(left, kRetryPause));  // suspends the task
  }
}

// Whichever script Redis runs first decides: after the claim this one finds "taken", and before it
// the void mark makes the claim answer "spent". A repeat finds the state of the first run and
// returns it again.
errors::Result<Settlement> SettleClaim(redis::Client& rds, std::string_view token_key,
                                       std::chrono::milliseconds within) {
  auto [reply, err] = EvalRepeatable(rds, kSettle, {std::string(token_key)}, {TokenLife()}, within);
  if (err) return {Settlement{}, err};
  // Each return of the script has exactly two elements; for a void mark the second is an empty
  // text.
  if (reply.type != redis::Reply::Type::Array || reply.elements.size() != 2) {
    return {Settlement{}, Unexpected("a settle")};
  }
  const std::string& state = reply.elements[0].str;
  // Only the second element is moved, so `state`, which refers to the first, stays valid for the
  // tests below.
  Settlement out{Settled::kVoid, std::move(reply.elements[1].str)};
  if (state == "taken") {
    out.state = Settled::kTaken;
  } else if (state == "restored") {
    out.state = Settled::kRestored;
  } else if (state != "void") {
    return {Settlement{}, Unexpected("a settle")};
  }
  return {std::move(out), errors::Error{}};
}

// With an error the status is just a filler, so callers must look at the error before they read
// kNotTaken as an answer.
errors::Result<RestoreStatus> ReadRestoreReply(const errors::Result<redis::Reply>& res) {
  const auto& [reply, err] = res;
  if (err) return {RestoreStatus::kNotTaken, err};
  if (reply.type != redis::Reply::Type::Integer) {
    return {RestoreStatus::kNotTaken, Unexpected("a restore")};
  }
  switch (reply.integer) {
    case 1:
      return {RestoreStatus::kRestored, {}};
    case 2:
      return {RestoreStatus::kAlreadyRestored, {}};
    // Neither restore script in this file answers 3; the code is for shake slots.
    case 3:
      return {RestoreStatus::kChanged, {}};
    case 0:
      return {RestoreStatus::kNotTaken, {}};
    default:
      return {RestoreStatus::kNotTaken, Unexpected("a restore")};
  }
}

// An empty place gets the recorded text back and `amount` is not used. If 80 was written
// meanwhile, amount 500 makes it 580. The state changes last, so a failing HINCRBY leaves the
// token "taken".
errors::Result<RestoreStatus> RestoreHashField(redis::Client& rds, std::string_view key,
                                               std::string_view field, int64_t amount,
                                               std::string_view token_key,
                                               std::chrono::milliseconds within) {
  return ReadRestoreReply(EvalRepeatable(rds, kRestoreHashField,
                                         {std::string(key), std::string(token_key)},
                                         {std::string(field), std::to_string(amount)}, within));
}

// SET with PX gives back the recorded life when it is positive. INCRBY leaves the life of a key
// written meanwhile as it is.
errors::Result<RestoreStatus> RestoreKey(redis::Client& rds, std::string_view key, int64_t amount,
                                         std::string_view token_key,
                                         std::chrono::milliseconds within) {
  return ReadRestoreReply(EvalRepeatable(rds, kRestoreKey,
                                         {std::string(key), std::string(token_key)},
                                         {std::to_string(amount)}, within));
}

errors::Result<json::Value> DecodeShakeSlots(std::string_view text) {
  auto [v, err] = json::Parse(text);
  if (err) return {json::Value{}, errors::Wrap(err, "shake slots")};
  // Changing the kind is enough: the object has no members, so FindShakeSlot returns null for it.
  if (v.kind == json::Value::Kind::kNull) {
    v.kind = json::Value::Kind::kObject;
    return {std::move(v), errors::Error{}};
  }
  if (v.kind != json::Value::Kind::kObject)
    return {json::Value{}, errors::New("shake slots: not a JSON object")};
  return {std::move(v), errors::Error{}};
}

// The pointer leads into `slots`, so it must not be used after members are added or removed. The
// scan goes on to the end because the last of several equal keys counts.
json::Value* FindShakeSlot(json::Value& slots, std::string_view index) {
  json::Value* found = nullptr;
  for (auto& m : slots.members) {
    if (m.key == index) found = &m.value;
  }
  return found;
}

// Elements after the fifth are accepted but not read; WriteShakeSlot then drops them, as it writes
// exactly five.
errors::Result<ShakeSlot> ReadShakeSlot(const json::Value& slot) {
  if (slot.kind != json::Value::Kind::kArray || slot.items.size() < 5) {
    return {ShakeSlot{}, errors::New("shake slot: not an array of five integers")};
  }
  int64_t n[5];
  for (size_t i = 0; i < 5; ++i) {
    const auto& item = slot.items[i];
    // A quoted "1" fails on its kind, and a literal such as 1e2 fails the integer conversion.
    if (item.kind != json::Value::Kind::kNumber || !json::LiteralToInt64(item.text, n[i])) {
      return {ShakeSlot{},
              errors::New("shake slot: element " + std::to_string(i) + " is not an integer")};
    }
  }
  // The positions must match the order in which WriteShakeSlot writes the fields.
  return {ShakeSlot{n[0], n[1], n[2], n[3], n[4]}, {}};
}

std::string EncodeShakeSlot(const ShakeSlot& slot) {
  json::Value v;
  WriteShakeSlot(v, slot);
  return EncodeJSON(v);
}

// Replaces the whole value, whatever kind it had, so a fresh Value from EncodeShakeSlot works as
// well as a member of the slot object.
void WriteShakeSlot(json::Value& slot_value, const ShakeSlot& slot) {
  json::Value arr;
  arr.kind = json::Value::Kind::kArray;
  for (int64_t n : {slot.type, slot.count, slot.claimed, slot.begin, slot.end})
    arr.items.push_back(Number(n));
  slot_value = std::move(arr);
}

// Spaces of the parsed text are not kept, so the result can differ from the stored text even when
// nothing was changed.
std::string EncodeJSON(const json::Value& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

}  // namespace sharesrv::share
