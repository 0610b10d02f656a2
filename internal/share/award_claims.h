#pragma once
// One-step claims on the award Redis. The game side leaves what a player may
// claim there; reading a claim and clearing or marking it happen in one Lua
// script on the server, so two requests for the same claim never both get it.
//
// Every claim carries a token of its own request. The claim script takes
// nothing when the token key already holds a record or a void mark;
// otherwise it takes the value only when it is still the one read before,
// and records what it took under the token key in the same step. So an
// unknown outcome (a time-out) can be settled instead of guessed, and a
// refused grant is restored at most once, however often the restore runs.
//
//   std::string token = ClaimTokenKey(utils::UUID());
//   auto [read, err] = rds.HGet("money_tree_share_money", open_id);
//   auto [claim, cerr] = ClaimHashField(rds, "money_tree_share_money", open_id, read, token);
//   if (redis::OutcomeUnknown(cerr)) ... SettleClaim(rds, token, bound) ...
//   ... grant; if refused: RestoreHashField(rds, key, open_id, beans, token, bound);
//
// Threads: all functions may run concurrently; they share only the client.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/json/value.h"
#include "pkg/redis/client.h"

namespace sharesrv::share {

// How long a token's record (or void mark) is kept: long enough for any late
// script and for whoever reconciles from an error entry naming the key.
inline constexpr std::chrono::seconds kClaimTokenTTL{2 * 86400};

// The key of a claim's token: "award_claim:" + the token. The record is a
// hash: "state" ("taken", "restored" or "void"), "value" (what was taken)
// and, per kind of claim, "pttl" or "after" and "index".
std::string ClaimTokenKey(std::string_view token);

enum class ClaimStatus {
  kTaken,    // taken now and recorded under the token
  kGone,     // nothing to claim (missing, empty or "0")
  kChanged,  // another value than the one read before: nothing taken
  kSpent,    // the token already holds a record or a void mark: nothing taken
};

struct ClaimOutcome {
  ClaimStatus status = ClaimStatus::kGone;
  std::string value;     // kTaken: what was taken; kChanged: the value now
  int64_t pttl_ms = -1;  // ClaimKey and kTaken: the key's remaining life (-1: none)
};

// Claims a hash field holding `expect` (HDEL). A time-out or a connection
// lost after sending gives an error for which redis::OutcomeUnknown holds.
errors::Result<ClaimOutcome> ClaimHashField(redis::Client& rds, std::string_view key,
                                            std::string_view field, std::string_view expect,
                                            std::string_view token_key);
// Claims a text key holding `expect` (DEL), recording its remaining life.
errors::Result<ClaimOutcome> ClaimKey(redis::Client& rds, std::string_view key,
                                      std::string_view expect, std::string_view token_key);

enum class Settled {
  kTaken,     // the claim happened: go on to the grant
  kVoid,      // it did not, and now never will (void mark)
  kRestored,  // it happened and was put back already
};
struct Settlement {
  Settled state = Settled::kVoid;
  std::string value;  // kTaken, kRestored: what was taken
};

// Settles a claim of unknown outcome with one script: the token's record
// when it has one, else a void mark under it, so that the claim script, if
// it arrives later, takes nothing. The script is idempotent and is run again
// while Redis does not answer, until `within` has passed; then the last error.
errors::Result<Settlement> SettleClaim(redis::Client& rds, std::string_view token_key,
                                       std::chrono::milliseconds within);

enum class RestoreStatus {
  kRestored,         // put back now
  kAlreadyRestored,  // an earlier run of the same restore put it back
  kNotTaken,         // the token records no taken claim (void, or expired)
  kChanged,          // the place holds something else now (shake slots): left alone
};

// Puts back a claim whose grant certainly did not happen, through its token
// and at most once: the text taken when the place is empty again, else
// `amount` added to the number written meanwhile (an error when that is no
// integer). Run again while Redis does not answer, until `within` passed.
errors::Result<RestoreStatus> RestoreHashField(redis::Client& rds, std::string_view key,
                                               std::string_view field, int64_t amount,
                                               std::string_view token_key,
                                               std::chrono::milliseconds within);
// The same for a text key; a key that had a life gets the life it had left.
errors::Result<RestoreStatus> RestoreKey(redis::Client& rds, std::string_view key, int64_t amount,
                                         std::string_view token_key,
                                         std::chrono::milliseconds within);

// Runs an idempotent script until Redis answers or `within` passed (a short
// pause between tries); a server's error reply ends it at once. When no try
// got an answer, the error is one for which redis::OutcomeUnknown holds if
// any try may have reached the server.
errors::Result<redis::Reply> EvalRepeatable(redis::Client& rds, std::string_view script,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds within);
// The outcome of a claim script's reply {status, value[, pttl]}.
errors::Result<ClaimOutcome> ReadClaimReply(errors::Result<redis::Reply> res);
// The RestoreStatus of a restore script's integer reply (1, 2, 0, 3).
errors::Result<RestoreStatus> ReadRestoreReply(const errors::Result<redis::Reply>& res);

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
// The JSON text of one slot: the five values of `slot`.
std::string EncodeShakeSlot(const ShakeSlot& slot);
// The JSON text of a decoded value: members in their order, numbers as they
// were written, texts quoted without HTML escaping.
std::string EncodeJSON(const json::Value& v);

}  // namespace sharesrv::share
