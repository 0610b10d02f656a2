// Fission: a new user arrived through a share link. Records the friend
// relation with the relation service, counts the fission on the inviter's
// record and writes the "relation" statistics row.

#include <limits>

#include "internal/errs/errs.h"
#include "internal/players/player.h"
#include "internal/players/round_lock.h"
#include "internal/share/server.h"
#include "internal/share/stat_fields.h"
#include "libs/utils/strconv.h"
#include "pkg/log/log.h"
#include "pkg/pbjson/json.h"
#include "pkg/time/time.h"

namespace sharesrv::share {

namespace {

using libs::utils::Atoi;
using libs::utils::I32toA;

// Handles an arrival through a share link. Fission checks the request, passes the relation to an
// optional client callback, then reloads the inviter's player record under a lock and raises its
// counters, and finally gives sendRow a flat text row built by relationRow. Requests without two
// positive user ids skip the relation and the counters but still produce the row. A failed save is
// returned to the caller after the row has been sent.
std::string orZero(const std::string& s) {
  return s.empty() ? "0" : s;
}

StatRow relationRow(const pb::ArgFission& arg) {
  const bool friendShare = arg.material() == "friend";
  long fromApp = Atoi(arg.fromappid());
  // An even id is lowered to the odd one before it: 1002 gives 1001, while 1001 stays. The bound
  // check keeps the decrement from overflowing, since the smallest long is itself even.
  if (fromApp % 2 == 0 && fromApp > std::numeric_limits<long>::min()) --fromApp;
  time::TimePoint now = time::Now();
  // Fields passed through orZero read "0" when empty, as fromuserid does; fields copied directly,
  // such as fromgcount, stay empty. The material "friend" replaces share_appid, share_channelid
  // and share_productid with fixed values.
  return StatRow{
      {"action", "relation"},
      {"level", "1"},
      {"type", "share"},
      {"result", "ok"},
      {"userid", arg.userid()},
      {"openid", arg.wxopenid()},
      {"userprop", arg.userprop()},
      {"source", arg.source()},
      {"gcount", orZero(arg.gcount())},
      {"vipvalue", orZero(arg.vvalue())},
      {"fromuserid", orZero(arg.fromuserid())},
      {"fromopenid", orZero(arg.fromopenid())},
      {"fromuserprop", orZero(arg.fromuserprop())},
      {"from_source", orZero(arg.fromusersource())},
      {"fromgcount", arg.fromgcount()},
      {"from_vipvalue", arg.fromvvalue()},
      {"isnew", arg.userprop() == "0" ? "1" : "0"},
      {"time", time::Time::FromTimePoint(now).String()},
      {"bought", BoughtText(arg.source())},
      {"appid", StatAppID(arg.appid(), arg.platformid())},
      {"channelid", arg.channelid()},
      {"share_appid", friendShare ? "1002" : orZero(arg.fromappid())},
      {"share_channelid", friendShare ? "818" : arg.fromchannelid()},
      {"share_productid", friendShare ? "1001" : libs::utils::Itoa(fromApp)},
      {"productid", I32toA(arg.product_id())},
      {"platformid", StatPlatformID(arg.platformid())},
      {"apptype", arg.apptype()},
      {"region", arg.region()},
      {"share_gameid", arg.gameid()},
      {"share_roomid", arg.roomid()},
      {"share_time", arg.fromsharetime()},
      {"func", arg.func()},
      {"devicecode", arg.devicecode()},
      {"material", arg.material()},
      {"materialid", arg.materialid()},
      {"unionid", arg.unionid()},
      {"fromunionid", arg.fromunionid()},
      {"uselimit", I32toA(arg.uselimit())},
      {"method", I32toA(arg.method())},
  };
}

}  // namespace

errors::Error Server::Fission(const morvex::Context&, const pb::ArgFission& arg,
                              pb::ResponseCommonStatus* reply) {
  log::Infow("[req] - Fission", "req_id", arg.req_id(), "param", pbjson::AsJSON(arg));
  auto run = [&]() -> errors::Error {
    // Leaves before any effect: no relation, no count and no row.
    if (arg.mch_id().empty() || arg.openid().empty()) return errs::MissParam;
    if (arg.fromuserid() == arg.userid()) {
      log::Warnw("[req] - Fission", "req_id", arg.req_id(), "param", pbjson::AsJSON(arg), "error",
                 "fromuserid is same as userid");
    }

    errors::Error saveErr;
    const long user = Atoi(arg.userid()), inviter = Atoi(arg.fromuserid());
    // Both ids must be positive, which also keeps the casts to uint64_t below exact; a negative id
    // would turn into a huge one.
    if (user > 0 && inviter > 0) {
      // userprop "0" selects register_wechat_card, a nonzero value such as "1" selects
      // wechat_card_click.
      const char* event = Atoi(arg.userprop()) != 0 ? "wechat_card_click" : "register_wechat_card";
      if (out_.addUserRelation) {
        out_.addUserRelation(static_cast<uint64_t>(user), static_cast<uint64_t>(inviter), event);
      } else {
        log::Warnw("relation dropped: no relation client", "req_id", arg.req_id());
      }

      // The relation is added once; only the inviter's count is a
      // read-modify-write, rerun on a fresh read when another request saved
      // the inviter in between.
      players::RoundLock inviterLock(arg.mch_id(), arg.fromuserid());
      players::Player p(arg.mch_id(), arg.fromuserid());
      if (auto err = p.GetPlayerData(players::kInviterReadTimeout)) {
        log::Infow("[resp] - Fission", "req_id", arg.req_id(), "error", err.Text());
      }
      // The callback changes p.Data relative to what was loaded, so a rerun counts on top of the
      // fresh record: 4 becomes 5, or 6 if another request saved 5 in between. Effects outside
      // p.Data would be repeated by a rerun.
      saveErr = p.Update(players::kInviterReadTimeout, [&] {
        p.Data.LastFissionTime = time::Time::Now();
        p.Data.FissionUsers++;
        p.Data.TodayFissionUsers++;
        p.Data.FissionUserShareCount = 0;
        return true;
      });
      // Released before the reply and the row, so other requests for this inviter need not wait
      // for them.
      inviterLock.Unlock();
      if (!saveErr) {
        reply->set_msg(errs::Success.Text());
        reply->set_status(errs::ErrCode(errs::Success));
      }
    }

    // Sent even after a failed save, whose error is then the return value.
    sendRow(relationRow(arg));
    return saveErr;
  };

  errors::Error err = run();
  if (err) {
    log::Errorw("[resp] - Fission", "req_id", arg.req_id(), "error", err.Text());
    return err;
  }
  log::Infow("[resp] - Fission", "req_id", arg.req_id(), "result", pbjson::AsJSON(*reply));
  return {};
}

}  // namespace sharesrv::share
