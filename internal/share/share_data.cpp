// ShareData: the main operation. Decides for a player at a function point
// between nothing, a share and an ad, fills the payload and the player's
// counters, and writes the "getdata" statistics row. The player is saved
// only when the request starts the function's new day (reachedFuncLimit).

#include "internal/errs/errs.h"
#include "internal/share/content.h"
#include "internal/share/controller.h"
#include "internal/share/server.h"
#include "internal/share/stat_fields.h"
#include "internal/utils/uuid.h"
#include "libs/utils/strconv.h"
#include "pkg/log/log.h"
#include "pkg/pbjson/json.h"
#include "pkg/pbtext/text.h"
#include "pkg/time/time.h"

namespace sharesrv::share {

namespace {

using libs::utils::I32toA;

// Fills the payload fields of a share reply from the assembled content.
void fillShare(const Control& c, uint8_t action, share::ShareData d, api::RespShareData* reply) {
  // Types 1, 3 and 4 fix the material. Any other type is judged by its picture: with one it is an
  // image, without one the icon takes the picture's place and the app type chooses between card
  // and url.
  switch (d.Type) {
    case 1:
      reply->Material = "image";
      break;
    case 3:
      reply->Material = "card";
      break;
    case 4:
      reply->Material = "a2m";
      break;
    default:
      if (!d.Pic.empty()) {
        reply->Material = "image";
      } else {
        // Must come before Image is filled from Pic below. The content was passed by value, so the
        // caller's copy isn't touched.
        d.Pic = d.Icon;
        reply->Material = c.appType == "minigame" ? "card" : "url";
      }
  }
  reply->Method = action;
  reply->Type = "share";
  reply->IsSysShare = d.IsSysShare;
  reply->MaterialId = d.ShareID;
  reply->WxId = d.WxID;
  reply->Domain = d.Domain;
  reply->Title = d.Title;
  reply->Url = d.Url;
  reply->Image = d.Pic;
  reply->Text = d.Text;
  // A share to a friend keeps its method; otherwise a system share goes
  // through the timeline method and a card or app-to-mini-program content
  // through the group method.
  if (action != 8) {
    // The order decides when both conditions hold: a system share with card material first gets 1,
    // then ends with 2.
    if (d.IsSysShare == 1) reply->Method = 1;
    if (reply->Material == "card" || reply->Material == "a2m") reply->Method = 2;
  }
}

// Builds the row from the request, the player's counters and the finished reply. Type, method,
// material and uselimit come from the reply, so it has to be filled before this call.
StatRow getDataRow(const pb::ArgShare& arg, const Control& c, const api::RespShareData& r) {
  const players::PlayerData& d = c.player.Data;
  // Taken once, so that "isnew" and "time" refer to the same moment.
  time::TimePoint now = time::Now();
  // Each value is made in its own node: a braced list would copy every
  // pair out of its temporary array.
  StatRow row;
  auto put = [&row](const char* key, std::string value) { row.emplace(key, std::move(value)); };
  put("action", "getdata");
  put("bought", "0");
  put("userid", arg.openid());
  put("isnew", IsNewText(arg.regdate(), now));
  put("time", time::Time::FromTimePoint(now).String());
  put("level", std::to_string(c.limit->Level(d.FissionUserShareCount)));
  put("appid", StatAppID(arg.app_id(), arg.platform()));
  put("channelid", arg.channel_id());
  put("productid", arg.app_id());
  put("platformid", StatPlatformID(arg.platform()));
  put("apptype", arg.app_type());
  put("region", I32toA(arg.region()));
  put("gameid", I32toA(arg.gameid()));
  put("roomid", I32toA(arg.roomid()));
  put("func", arg.func());
  put("forcetype", arg.force_type());
  put("forcemethod", I32toA(arg.force_method()));
  put("type", r.Type);
  put("method", I32toA(r.Method));
  put("material", r.Material);
  put("materialid", I32toA(r.MaterialId));
  put("wxid", arg.wxid());
  put("custom", arg.custom());
  put("share_a_today", I32toA(d.TodayAwardShares));
  put("ad_a_today", I32toA(d.TodayAwardAds));
  put("fusc", I32toA(d.FissionUserShareCount));
  put("uselimit", I32toA(r.Times));
  return row;
}

}  // namespace

// Hands the row on under the name "share". Without a statistics client the row is dropped with a
// warning and the caller isn't told, so missing statistics never fail a request.
void Server::sendRow(StatRow row) const {
  if (!out_.insertSLS) {
    auto it = row.find("action");
    log::Warnw("statistics row dropped: no statistics client", "action",
               it == row.end() ? std::string() : it->second);
    return;
  }
  out_.insertSLS("share", std::move(row));
}

// Runs the decision in a lambda so that every failure leaves through one place below, where it is
// logged. The reply may already be partly filled when an error is returned: NoAction, for one,
// comes after Transmitargs is set.
errors::Error Server::ShareData(const morvex::Context&, const pb::ArgShare& arg,
                                api::RespShareData* reply) {
  log::Infow("[req] - ShareData", "req_id", arg.req_id(), "param", pbjson::AsJSON(arg));
  auto run = [&]() -> errors::Error {
    if (arg.mch_id().empty() || arg.openid().empty() || arg.app_type().empty()) {
      return errs::MissParam;
    }
    auto [c, err] = ConstructControl(arg.mch_id(), arg.openid(), arg.app_type(), arg.func(),
                                     arg.app_id(), arg.channel_id(), arg.platform(), 0);
    if (err) {
      log::Errorw("constant control failed", "param", pbtext::String(arg), "error", err.Text());
      return err;
    }
    // These request values must be on the control before reachedFuncLimit and getAction run, since
    // neither call is given the request.
    c.ForceType = arg.force_type();
    c.RechargeLevel = arg.recharge_level();
    c.PlayerLevel = arg.player_level();
    c.Region = arg.region();
    c.ClientIP = arg.client_ip();
    // Keeps the low eight bits only: 8 stays 8, while 256 becomes 0 and 264 becomes 8.
    c.ForceMethod = static_cast<uint8_t>(arg.force_method() & 0xff);
    c.GameRound = arg.game_round();

    // Stands before the choice of an action, so a player at the limit gets no payload and no
    // statistics row.
    if (c.reachedFuncLimit()) return errs::ShareLimit;
    reply->Transmitargs = arg.transmitargs();

    uint8_t action = c.getAction();
    // 1, 2 and 8 need share content and can still fail while it is fetched; 4 is an ad and needs
    // only method and type. Other values leave both as the caller passed them in, yet still get
    // the counters and the row below.
    switch (action) {
      case 0:
        return errs::NoAction;
      case 1:
      case 2:
      case 8: {
        auto [d, serr] = GetShareData(c);
        if (serr) return serr;
        fillShare(c, action, std::move(d), reply);
        break;
      }
      case 4:
        reply->Method = 4;
        reply->Type = "ad";
        break;
      default:
        // A per-address action of the function point: no payload.
        break;
    }

    const players::PlayerData& d = c.player.Data;
    const TodayCounts n = CountsOf(d);
    reply->Shared = n.shared;
    reply->SharedAward = n.shared_award;
    reply->Ad = n.ad;
    reply->AdAward = n.ad_award;
    // A function point without an entry leaves Times as it was in the reply passed in.
    if (auto it = d.FuncStatusMap.find(c.CounterKey()); it != d.FuncStatusMap.end()) {
      reply->Times = it->second.Val;
    }
    reply->FissionUserShareCount = d.FissionUserShareCount;
    reply->ShareShowLimit =
        ShareShowLimit(*c.limit, arg.app_type(), d.FissionUserShareCount, reply->ShareShowLimit);
    reply->Func = arg.func();
    reply->Uuid = utils::UUID();

    // Sent last, when Times and the payload are set. Requests that ended in an error above never
    // reach it, so the "getdata" rows count only answered requests.
    sendRow(getDataRow(arg, c, *reply));
    return {};
  };

  errors::Error err = run();
  // The log gets the full error text, the caller only its cause, so that it can be matched against
  // the plain errs values.
  if (err) {
    log::Errorw("[resp] - ShareData", "req_id", arg.req_id(), "error", err.Text());
    return errors::Cause(err);
  }
  reply->Needreport = 1;
  reply->Syncreport = 1;
  log::Infow("[resp] - ShareData", "req_id", arg.req_id(), "result", *reply);
  return {};
}

// Works on a reply of its own and converts it only on success, so after an error the protobuf
// message is unchanged.
errors::Error Server::ShareDataPB(const morvex::Context& ctx, const pb::ArgShare& arg,
                                  pb::ShareData* reply) {
  api::RespShareData data;
  if (auto err = ShareData(ctx, arg, &data)) return err;
  ToPB(data, reply);
  return {};
}

// Names differ between the two sides: share_limit, share_a_limit, ad_limit and ad_a_limit carry
// the player's counts for today, and use_limit carries Times. A new reply field reaches protobuf
// callers only once it is copied here.
void ToPB(const api::RespShareData& in, pb::ShareData* out) {
  out->set_type(in.Type);
  out->set_func(in.Func);
  out->set_material(in.Material);
  out->set_material_id(in.MaterialId);
  out->set_wx_id(in.WxId);
  out->set_is_system_share(in.IsSysShare);
  out->set_domain(in.Domain);
  out->set_title(in.Title);
  out->set_url(in.Url);
  out->set_image(in.Image);
  out->set_text(in.Text);
  out->set_share_limit(in.Shared);
  out->set_share_a_limit(in.SharedAward);
  out->set_ad_limit(in.Ad);
  out->set_ad_a_limit(in.AdAward);
  out->set_use_limit(in.Times);
  out->set_ad_show_all(in.AdShowLimit);
  out->set_share_show_all(in.ShareShowLimit);
  out->set_fission_user_share_count(in.FissionUserShareCount);
  out->set_uuid(in.Uuid);
  out->set_method(in.Method);
  out->set_transmitargs(in.Transmitargs);
  out->set_needreport(in.Needreport);
  out->set_syncreport(in.Syncreport);
}

}  // namespace sharesrv::share
