#include "internal/share/award_claims.h"

#include <string>

#include "pkg/json/quote.h"

namespace sharesrv::share {
namespace {

// Missing, empty and "0" mean nothing to claim and leave the field alone.
constexpr std::string_view kClaimHashField = R"(
local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v or v == '' or v == '0' then return false end
redis.call('HDEL', KEYS[1], ARGV[1])
return v
)";

constexpr std::string_view kClaimKey = R"(
local v = redis.call('GET', KEYS[1])
if not v or v == '' or v == '0' then return false end
local ttl = redis.call('PTTL', KEYS[1])
redis.call('DEL', KEYS[1])
return {v, ttl}
)";

constexpr std::string_view kRestoreHashField = R"(
local cur = redis.call('HGET', KEYS[1], ARGV[1])
if not cur or cur == '' then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
  return 1
end
return redis.call('HINCRBY', KEYS[1], ARGV[1], ARGV[3])
)";

constexpr std::string_view kRestoreKey = R"(
local cur = redis.call('GET', KEYS[1])
if not cur or cur == '' then
  if tonumber(ARGV[3]) > 0 then
    redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
  else
    redis.call('SET', KEYS[1], ARGV[1])
  end
  return 1
end
return redis.call('INCRBY', KEYS[1], ARGV[2])
)";

constexpr std::string_view kCompareAndSet = R"(
if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])
  return 1
end
return 0
)";

void AppendJSON(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      out += "null";
      break;
    case json::Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case json::Value::Kind::kNumber:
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

json::Value Number(int64_t n) {
  json::Value v;
  v.kind = json::Value::Kind::kNumber;
  v.text = std::to_string(n);
  return v;
}

}  // namespace

errors::Result<std::optional<std::string>> ClaimHashField(redis::Client& rds, std::string_view key,
                                                          std::string_view field) {
  auto [reply, err] = rds.Eval(kClaimHashField, {std::string(key)}, {std::string(field)});
  if (err) return {std::nullopt, err};
  if (reply.IsNil()) return {std::nullopt, {}};
  if (reply.type != redis::Reply::Type::String)
    return {std::nullopt, errors::New("claim: unexpected reply")};
  return {std::move(reply.str), {}};
}

errors::Result<std::optional<ClaimedKey>> ClaimKey(redis::Client& rds, std::string_view key) {
  auto [reply, err] = rds.Eval(kClaimKey, {std::string(key)}, {});
  if (err) return {std::nullopt, err};
  if (reply.IsNil()) return {std::nullopt, {}};
  if (reply.type != redis::Reply::Type::Array || reply.elements.size() != 2 ||
      reply.elements[0].type != redis::Reply::Type::String ||
      reply.elements[1].type != redis::Reply::Type::Integer) {
    return {std::nullopt, errors::New("claim: unexpected reply")};
  }
  ClaimedKey out{std::move(reply.elements[0].str), reply.elements[1].integer};
  if (out.pttl_ms < 0) out.pttl_ms = -1;
  return {std::move(out), {}};
}

errors::Error RestoreHashField(redis::Client& rds, std::string_view key, std::string_view field,
                               std::string_view value, int64_t amount) {
  return rds
      .Eval(kRestoreHashField, {std::string(key)},
            {std::string(field), std::string(value), std::to_string(amount)})
      .second;
}

errors::Error RestoreKey(redis::Client& rds, std::string_view key, const ClaimedKey& claimed,
                         int64_t amount) {
  return rds
      .Eval(kRestoreKey, {std::string(key)},
            {claimed.value, std::to_string(amount), std::to_string(claimed.pttl_ms)})
      .second;
}

errors::Result<bool> CompareAndSetField(redis::Client& rds, std::string_view key,
                                        std::string_view field, std::string_view expect,
                                        std::string_view next) {
  auto [reply, err] = rds.Eval(kCompareAndSet, {std::string(key)},
                               {std::string(field), std::string(expect), std::string(next)});
  if (err) return {false, err};
  return {reply.type == redis::Reply::Type::Integer && reply.integer == 1, {}};
}

errors::Result<json::Value> DecodeShakeSlots(std::string_view text) {
  auto [v, err] = json::Parse(text);
  if (err) return {json::Value{}, errors::Wrap(err, "shake slots")};
  if (v.kind == json::Value::Kind::kNull) {
    v.kind = json::Value::Kind::kObject;
    return {std::move(v), {}};
  }
  if (v.kind != json::Value::Kind::kObject)
    return {json::Value{}, errors::New("shake slots: not a JSON object")};
  return {std::move(v), {}};
}

json::Value* FindShakeSlot(json::Value& slots, std::string_view index) {
  json::Value* found = nullptr;
  for (auto& m : slots.members) {
    if (m.key == index) found = &m.value;
  }
  return found;
}

errors::Result<ShakeSlot> ReadShakeSlot(const json::Value& slot) {
  if (slot.kind != json::Value::Kind::kArray || slot.items.size() < 5) {
    return {ShakeSlot{}, errors::New("shake slot: not an array of five integers")};
  }
  int64_t n[5];
  for (size_t i = 0; i < 5; ++i) {
    const auto& item = slot.items[i];
    if (item.kind != json::Value::Kind::kNumber || !json::LiteralToInt64(item.text, n[i])) {
      return {ShakeSlot{},
              errors::New("shake slot: element " + std::to_string(i) + " is not an integer")};
    }
  }
  return {ShakeSlot{n[0], n[1], n[2], n[3], n[4]}, {}};
}

void WriteShakeSlot(json::Value& slot_value, const ShakeSlot& slot) {
  json::Value arr;
  arr.kind = json::Value::Kind::kArray;
  for (int64_t n : {slot.type, slot.count, slot.claimed, slot.begin, slot.end})
    arr.items.push_back(Number(n));
  slot_value = std::move(arr);
}

std::string EncodeJSON(const json::Value& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

}  // namespace sharesrv::share
