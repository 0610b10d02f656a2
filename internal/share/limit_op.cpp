// GetLimit: the player's counters of today and the merchant's display
// limits, without deciding anything and without saving the player.

#include <algorithm>

#include "internal/errs/errs.h"
#include "internal/funcpoint/ward.h"
#include "internal/limit/store.h"
#include "internal/players/player.h"
#include "internal/share/server.h"
#include "internal/share/stat_fields.h"
#include "pkg/log/log.h"
#include "pkg/pbjson/json.h"
#include "pkg/pbtext/text.h"
#include "pkg/time/clock.h"

namespace sharesrv::share {

namespace {

// `timeout` from now, cut short by the caller's deadline.
db::Deadline ReadDeadline(const morvex::Context& ctx, std::chrono::milliseconds timeout) {
  // The earlier of the two times wins: with a timeout of 3 s and a caller's deadline 1 s away, the
  // read gets 1 s. Without a caller's deadline the timeout stands alone.
  auto at = db::Deadline::Clock::now() + timeout;
  if (ctx.deadline && *ctx.deadline < at) at = *ctx.deadline;
  return db::Deadline::Until(at);
}

errors::Error getLimit(const morvex::Context& ctx, const pb::ArgLimit& arg, pb::LimitInfo* reply) {
  if (arg.mch_id().empty() || arg.openid().empty() || arg.app_type().empty()) {
    return errs::MissParam;
  }
  auto [lim, lerr] = limit::GetLimit(arg.mch_id());
  // The cause goes to the log only; the caller gets errs::System in its place.
  if (lerr) {
    log::Errorw(lerr.Text(), "req_id", arg.req_id(), "arg", pbjson::AsJSON(arg));
    return errs::System;
  }

  players::Player player(arg.mch_id(), arg.openid());
  // A failed read does not end the call: the reply is built from whatever player.Data then holds,
  // and the limits are still answered.
  if (auto err = player.GetPlayerData(ReadDeadline(ctx, players::ReadTimeout()))) {
    log::Warnw("get player failed", "req_id", arg.req_id(), "arg", pbjson::AsJSON(arg), "error",
               err.Text());
  }
  const players::PlayerData& d = player.Data;

  const TodayCounts n = CountsOf(d);
  reply->set_shared(n.shared);
  reply->set_shared_award(n.shared_award);
  reply->set_ad(n.ad);
  reply->set_ad_award(n.ad_award);
  reply->set_ad_show_limit(lim->ClientAD);
  reply->set_share_show_limit(lim->MiniGameShareShowNormal);
  reply->set_fission_user_share_count(d.FissionUserShareCount);

  // From here an error leaves a reply that is already partly filled, so callers must look at the
  // error before they use the reply.
  auto [funcs, ferr] = funcpoint::GetIsWardFunc(arg.mch_id(), arg.platform());
  if (ferr) {
    log::Error("limit error:", ferr.Text(), "[req] - GetLimit", "req_id", arg.req_id(), "param",
               pbtext::String(arg));
    return ferr;
  }
  // Read once, so that all function points are judged against the same day even when the loop runs
  // across midnight.
  time::TimePoint now = time::Now();
  auto& fsc = *reply->mutable_fsc();
  for (auto& [tag, items] : funcs) {
    // A use counts only if its last time falls on today's local date: Val 3 with a LastTime of
    // yesterday reports 0. The stored record is left as it is. The count is appended after the
    // items that GetIsWardFunc returned for the tag, so it is the last one.
    int32_t used = 0;
    if (auto it = d.FuncStatusMap.find(tag);
        it != d.FuncStatusMap.end() &&
        time::SameLocalDay(time::FromUnixSeconds(it->second.LastTime), now)) {
      used = it->second.Val;
    }
    items.add_item(used);
    fsc[tag] = std::move(items);
  }

  // The order of these overrides matters. App limits replace the defaults set above, then a VIP
  // value above 0 replaces the ad limit for either app type, so a VIP in the app gets VipDailyAd,
  // not ClientAdApp.
  if (arg.app_type() == "app") {
    reply->set_ad_show_limit(lim->ClientAdApp);
    reply->set_share_show_limit(lim->AppShareShowNormal);
  }
  if (arg.vipvalue() > 0) reply->set_ad_show_limit(lim->VipDailyAd);
  // Comes last because it takes the share limit chosen so far as an input.
  reply->set_share_show_limit(
      ShareShowLimit(*lim, arg.app_type(), d.FissionUserShareCount, reply->share_show_limit()));
  return {};
}

}  // namespace

errors::Error Server::GetLimit(const morvex::Context& ctx, const pb::ArgLimit& arg,
                               pb::LimitInfo* reply) {
  log::Infow("[req] - GetLimit", "req_id", arg.req_id(), "param", pbtext::AsText(arg));
  errors::Error err = getLimit(ctx, arg, reply);
  if (err) {
    log::Errorw("[resp] - GetLimit", "req_id", arg.req_id(), "error", err.Text());
  } else {
    log::Infow("[resp] - GetLimit", "req_id", arg.req_id(), "result", pbjson::AsJSON(*reply));
  }
  return err;
}

}  // namespace sharesrv::share
