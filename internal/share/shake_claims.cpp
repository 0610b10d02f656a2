#include "internal/share/shake_claims.h"

#include <string>

namespace sharesrv::share {
namespace {

// Finds, in the JSON object text s, the bytes [a, b) of the value of the
// last top-level member whose key reads as `name` (escapes decoded as far
// as an index of digits needs). Nothing is decoded or re-encoded: values
// are skipped by their brackets and strings. nil for a text that is no
// object as far as this scan can tell, or without such a member.
constexpr std::string_view kFinder = R"(
local function ws(s, i)
  return s:find('[^ \t\r\n]', i) or (#s + 1)
end
local function str_end(s, i)
  local j = i + 1
  while true do
    local k = s:find('["\\]', j)
    if not k then return nil end
    if s:byte(k) == 34 then return k + 1 end
    j = k + 2
  end
end
local function value_end(s, i)
  local c = s:sub(i, i)
  if c == '"' then return str_end(s, i) end
  if c == '{' or c == '[' then
    local depth, j = 0, i
    while true do
      local k = s:find('["{}%[%]]', j)
      if not k then return nil end
      local ch = s:sub(k, k)
      if ch == '"' then
        j = str_end(s, k)
        if not j then return nil end
      else
        if ch == '{' or ch == '[' then depth = depth + 1 else depth = depth - 1 end
        j = k + 1
        if depth == 0 then return j end
      end
    end
  end
  local k = s:find('[,}%] \t\r\n]', i) or (#s + 1)
  if k == i then return nil end
  return k
end
local function key_text(raw)
  if not raw:find('\\', 1, true) then return raw end
  local out, i = {}, 1
  while i <= #raw do
    local c = raw:sub(i, i)
    if c ~= '\\' then
      out[#out + 1] = c
      i = i + 1
    else
      local e = raw:sub(i + 1, i + 1)
      if e == 'u' then
        local n = tonumber(raw:sub(i + 2, i + 5), 16)
        out[#out + 1] = (n and n < 128) and string.char(n) or '\255'
        i = i + 6
      else
        out[#out + 1] = ({b = '\b', f = '\f', n = '\n', r = '\r', t = '\t'})[e] or e
        i = i + 2
      end
    end
  end
  return table.concat(out)
end
local function find_member(s, name)
  local i = ws(s, 1)
  if s:sub(i, i) ~= '{' then return nil end
  i = ws(s, i + 1)
  if s:sub(i, i) == '}' then return nil end
  local a, b
  while true do
    if s:sub(i, i) ~= '"' then return nil end
    local j = str_end(s, i)
    if not j then return nil end
    local key = key_text(s:sub(i + 1, j - 2))
    i = ws(s, j)
    if s:sub(i, i) ~= ':' then return nil end
    i = ws(s, i + 1)
    local e = value_end(s, i)
    if not e then return nil end
    if key == name then a, b = i, e end
    i = ws(s, e)
    local c = s:sub(i, i)
    if c == '}' then return a, b end
    if c ~= ',' then return nil end
    i = ws(s, i + 1)
  end
end
)";

// KEYS: slots hash. ARGV: field, index.
constexpr std::string_view kPeek = R"(
local s = redis.call('HGET', KEYS[1], ARGV[1])
if not s then return false end
local a, b = find_member(s, ARGV[2])
if not a then return {s} end
return {s, a, b}
)";

// KEYS: slots hash, token key. ARGV: field, index, slot read before, slot
// to write, token life (s).
constexpr std::string_view kClaim = R"(
if redis.call('EXISTS', KEYS[2]) == 1 then return {'spent'} end
local s = redis.call('HGET', KEYS[1], ARGV[1])
if not s then return {'gone'} end
local a, b = find_member(s, ARGV[2])
if not a then return {'gone'} end
local cur = s:sub(a, b - 1)
if cur ~= ARGV[3] then return {'changed', cur} end
redis.call('HSET', KEYS[1], ARGV[1], s:sub(1, a - 1) .. ARGV[4] .. s:sub(b))
redis.call('HSET', KEYS[2], 'state', 'taken', 'value', ARGV[3], 'after', ARGV[4], 'index', ARGV[2])
redis.call('EXPIRE', KEYS[2], ARGV[5])
return {'taken', ARGV[3]}
)";

// KEYS: slots hash, token key. ARGV: field.
// 1 restored, 2 restored before, 0 nothing taken, 3 the slot changed.
constexpr std::string_view kRestore = R"(
local r = redis.call('HMGET', KEYS[2], 'state', 'value', 'after', 'index')
if r[1] == 'restored' then return 2 end
if r[1] ~= 'taken' then return 0 end
local s = redis.call('HGET', KEYS[1], ARGV[1])
if not s then return 3 end
local a, b = find_member(s, r[4])
if not a or s:sub(a, b - 1) ~= r[3] then return 3 end
redis.call('HSET', KEYS[1], ARGV[1], s:sub(1, a - 1) .. r[2] .. s:sub(b))
redis.call('HSET', KEYS[2], 'state', 'restored')
return 1
)";

// Each script is the finder followed by its body; made once.
const std::string& PeekScript() {
  static const std::string s = std::string(kFinder) + std::string(kPeek);
  return s;
}
const std::string& ClaimScript() {
  static const std::string s = std::string(kFinder) + std::string(kClaim);
  return s;
}
const std::string& RestoreScript() {
  static const std::string s = std::string(kFinder) + std::string(kRestore);
  return s;
}

}  // namespace

errors::Result<ShakePeek> PeekShakeSlot(redis::Client& rds, std::string_view key,
                                        std::string_view field, std::string_view index) {
  auto [reply, err] =
      rds.Eval(PeekScript(), {std::string(key)}, {std::string(field), std::string(index)});
  ShakePeek out;
  if (err) return {std::move(out), err};
  if (reply.IsNil()) return {std::move(out), errors::Error{}};
  const auto& el = reply.elements;
  if (reply.type != redis::Reply::Type::Array || (el.size() != 1 && el.size() != 3) ||
      el[0].type != redis::Reply::Type::String) {
    return {std::move(out), errors::New("shake slot: unexpected reply to a peek")};
  }
  out.has_field = true;
  out.text = el[0].str;
  if (el.size() == 3) {
    // Lua's positions count from 1; the finder's end is one past the value.
    int64_t a = el[1].integer, b = el[2].integer;
    if (el[1].type != redis::Reply::Type::Integer || el[2].type != redis::Reply::Type::Integer ||
        a < 1 || b < a || static_cast<size_t>(b - 1) > out.text.size()) {
      return {std::move(out), errors::New("shake slot: unexpected reply to a peek")};
    }
    out.has_slot = true;
    out.begin = static_cast<size_t>(a - 1);
    out.end = static_cast<size_t>(b - 1);
  }
  return {std::move(out), errors::Error{}};
}

errors::Result<ClaimOutcome> ClaimShakeSlot(redis::Client& rds, std::string_view key,
                                            std::string_view field, std::string_view index,
                                            std::string_view expect, std::string_view next,
                                            std::string_view token_key) {
  return ReadClaimReply(rds.Eval(ClaimScript(), {std::string(key), std::string(token_key)},
                                 {std::string(field), std::string(index), std::string(expect),
                                  std::string(next), std::to_string(kClaimTokenTTL.count())}));
}

errors::Result<RestoreStatus> RestoreShakeSlot(redis::Client& rds, std::string_view key,
                                               std::string_view field, std::string_view token_key,
                                               std::chrono::milliseconds within) {
  return ReadRestoreReply(EvalRepeatable(rds, RestoreScript(),
                                         {std::string(key), std::string(token_key)},
                                         {std::string(field)}, within));
}

}  // namespace sharesrv::share
