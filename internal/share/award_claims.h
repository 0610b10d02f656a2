#pragma once
// One-step claims on the award Redis. The game side leaves what a player may
// claim there; reading a claim and clearing or marking it happen in one
// step on the server (a Lua script, or a compare-and-set of the whole value),
// so two requests for the same claim never both get it.
//
//   auto [value, err] = ClaimHashField(rds, "money_tree_share_money", open_id);
//   if (err) ... System ...;  if (!value) ... nothing to claim ...
//   ... grant ...; if refused: RestoreHashField(rds, key, open_id, *value, beans);
//
// Threads: all functions may run concurrently; they share only the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/errors/error.h"
#include "pkg/json/value.h"
#include "pkg/redis/client.h"

namespace sharesrv::share {

// The value of a hash field, deleted in the same step; none (nothing
// deleted) when the field is missing, empty or exactly "0".
errors::Result<std::optional<std::string>> ClaimHashField(redis::Client& rds, std::string_view key,
                                                          std::string_view field);

// A text key read and deleted in one step, with its remaining lifetime.
struct ClaimedKey {
  std::string value;
  int64_t pttl_ms = -1;  // -1: no expiry
};
// None when the key is missing, empty or exactly "0".
errors::Result<std::optional<ClaimedKey>> ClaimKey(redis::Client& rds, std::string_view key);

// Puts back a claim whose grant certainly did not happen: the claimed text
// when the place is empty again, else `amount` added to the number that was
// written meanwhile (an error when that is no integer).
errors::Error RestoreHashField(redis::Client& rds, std::string_view key, std::string_view field,
                               std::string_view value, int64_t amount);
errors::Error RestoreKey(redis::Client& rds, std::string_view key, const ClaimedKey& claimed,
                         int64_t amount);

// Sets the field to `next` only when it still holds `expect`; false when it
// changed meanwhile (or vanished).
errors::Result<bool> CompareAndSetField(redis::Client& rds, std::string_view key,
                                        std::string_view field, std::string_view expect,
                                        std::string_view next);

// A player's shake slots: a JSON object, shake index (decimal text) -> slot
// array [prop type, count, claimed, begin, end].
struct ShakeSlot {
  int64_t type = 0;
  int64_t count = 0;
  int64_t claimed = 0;
  int64_t begin = 0;
  int64_t end = 0;

  friend bool operator==(const ShakeSlot&, const ShakeSlot&) = default;
};

// The slot object of `text`: "null" reads as an object without slots;
// anything but a JSON object is an error.
errors::Result<json::Value> DecodeShakeSlots(std::string_view text);
// The last member named `index`, or null.
json::Value* FindShakeSlot(json::Value& slots, std::string_view index);
// A slot array of at least five integers (64-bit); an error otherwise.
errors::Result<ShakeSlot> ReadShakeSlot(const json::Value& slot);
// Replaces the slot array by the five values of `slot`.
void WriteShakeSlot(json::Value& slot_value, const ShakeSlot& slot);
// The JSON text of a decoded value: members in their order, numbers as they
// were written, texts quoted without HTML escaping.
std::string EncodeJSON(const json::Value& v);

}  // namespace sharesrv::share
