#pragma once
// Claims of single shake slots inside a player's slot object, a JSON text
// the game side writes to a hash field. The scripts find the slot's bytes on
// the server (the last top-level member named by the index) and replace only
// those; every other byte of the value stays as it is, so claims of
// different slots of one player never fail each other and the game side's
// text (member order, number texts, blanks) survives.
//
//   auto [peek, err] = PeekShakeSlot(rds, key, open_id, "3");
//   ... check the slot text peek.Slot() ...
//   auto [claim, cerr] = ClaimShakeSlot(rds, key, open_id, "3", peek.Slot(), marked, token);
//
// Claims carry a token as those of award_claims.h do; SettleClaim settles
// them. Threads: all functions may run concurrently.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/share/award_claims.h"
#include "libs/errors/error.h"
#include "pkg/redis/client.h"

namespace sharesrv::share {

struct ShakePeek {
  bool has_field = false;  // the player has a slot object
  std::string text;        // the whole value
  bool has_slot = false;   // a member of the index was found in it
  size_t begin = 0;        // its value's bytes: text[begin, end)
  size_t end = 0;

  std::string_view Slot() const {
    return has_slot ? std::string_view(text).substr(begin, end - begin) : std::string_view();
  }
};

// Reads the player's slot object and finds the slot's bytes in it. A text
// that is not a JSON object as far as the finder can tell has no slot.
errors::Result<ShakePeek> PeekShakeSlot(redis::Client& rds, std::string_view key,
                                        std::string_view field, std::string_view index);

// Replaces the slot's bytes `expect` by `next` when the slot still holds
// exactly `expect`, recording both under the token key. kChanged: the slot
// holds other bytes; kGone: the field or the slot is missing now.
errors::Result<ClaimOutcome> ClaimShakeSlot(redis::Client& rds, std::string_view key,
                                            std::string_view field, std::string_view index,
                                            std::string_view expect, std::string_view next,
                                            std::string_view token_key);

// Puts the slot back as it was before the token's claim, at most once, when
// it still holds what the claim wrote (else kChanged, nothing written). Run
// again while Redis does not answer, until `within` passed.
errors::Result<RestoreStatus> RestoreShakeSlot(redis::Client& rds, std::string_view key,
                                               std::string_view field, std::string_view token_key,
                                               std::chrono::milliseconds within);

}  // namespace sharesrv::share
