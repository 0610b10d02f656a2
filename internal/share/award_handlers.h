#pragma once
// The feature award handlers: shake draw, money tree, settlement screens,
// stage doubling and the low-balance gift. Each reads what the player may
// claim (from the award Redis or the request's feature parameters), grants
// it through the prop link and answers a code and message. The award
// dispatch calls them through its handler table.
//
// A claim is taken in one step before its grant, under a token of the
// request (award_claims.h). When Redis does not answer the claim, the claim
// is settled through its token within AwardServices::settle_within: taken
// means the grant follows; not taken, or Redis still away, answers System
// (the latter with an error entry naming player, function, amount and token
// key: the claim may have been taken). When the grant certainly did not
// happen the claim is put back through its token, at most once (a restore
// with no answer is logged as of unknown outcome, with the token key); when its
// outcome is unknown the claim stays spent and an error entry names player,
// function and amount, so that a retry can never grant twice. Either way the
// answer is OpDataFail without props.
//
// Threads: every handler may run on many request threads at once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/award.h"

namespace sharesrv::share {

using PropMap = std::map<int32_t, int64_t>;

// What a handler gives: the props granted (none when nothing was), and the
// reply code and message.
struct AwardResult {
  std::optional<PropMap> props;
  int32_t code = 0;
  std::string msg;
};

AwardResult awardShake(const api::RequestAward& req);
AwardResult awardMoneyTree(const api::RequestAward& req);
AwardResult awardFailGiveMoney(const api::RequestAward& req);
AwardResult awardWinGiveMoney(const api::RequestAward& req);
AwardResult awardGdSjStage(const api::RequestAward& req);
AwardResult awardLackMoney(const api::RequestAward& req);

// The user id of a grant: the open id when it is a plain decimal number from
// 1 to 4294967295; none otherwise (no grant may go to user 0 or to the
// low 32 bits of a larger id).
std::optional<uint32_t> AwardUserID(std::string_view open_id);

// The shake prop table: the prop id of a prop type (-1: grants nothing);
// none for a type outside the table.
std::optional<int32_t> ShakePropID(int64_t prop_type);

}  // namespace sharesrv::share
