// Report: counts what the client reports after a share or an ad against the
// player's counters, counts the use of the function, saves the player (a
// compare-and-set, rerun on a fresh record when another request saved
// first), grants the function's award only for a counted use, sends the
// promotion data and writes the "report" statistics row.

#include "internal/errs/errs.h"
#include "internal/players/round_lock.h"
#include "internal/share/controller.h"
#include "internal/share/server.h"
#include "internal/share/stat_fields.h"
#include "libs/utils/strconv.h"
#include "pkg/json/value.h"
#include "pkg/log/log.h"
#include "pkg/pbjson/json.h"
#include "pkg/time/clock.h"
#include "pkg/time/time.h"

namespace sharesrv::share {

namespace {

using libs::utils::I32toA;

// Whether the function point's award caps stop this report: only for award
// points, and only caps of 1 or more count.
bool awardCapped(const Control& c, std::string_view type) {
  if (!c.funCfg->IsAward) return false;
  const limit::Limit& lim = *c.limit;
  const players::PlayerData& d = c.player.Data;
  auto reached = [](int32_t cap, int32_t used) { return cap >= 1 && used >= cap; };
  if (c.appType == "app") {
    if (type == "ad") return reached(lim.DailyADApp, d.TodayAppAD);
    if (type == "share") return reached(lim.AppShareShowNormal, d.TodayAwardShares);
    return false;
  }
  if (type == "ad") return reached(lim.DailyAD, d.TodayAwardAds);
  if (type == "share") return reached(lim.MiniGameShareShowNormal, d.TodayAwardShares);
  return false;
}

// Prop ids are decimal texts: numeric order, text order between equals.
bool propKeyLess(const std::string& a, const std::string& b) {
  int64_t x = libs::utils::Atoi64(a, INT64_MAX), y = libs::utils::Atoi64(b, INT64_MAX);
  return x != y ? x < y : a < b;
}

// Reads the granted props, a JSON object of prop ids to amounts. Members
// whose value is no 64-bit integer are skipped; text that is not JSON
// gives nothing.
std::map<std::string, int64_t> ParseProps(std::string_view text) {
  std::map<std::string, int64_t> out;
  auto [v, err] = json::Parse(text);
  if (err || v.kind != json::Value::Kind::kObject) return out;
  for (const auto& m : v.members) {
    int64_t n = 0;
    if (m.value.kind == json::Value::Kind::kNumber && json::LiteralToInt64(m.value.text, n)) {
      out[m.key] = n;
    }
  }
  return out;
}

}  // namespace

errors::Error Server::Report(const morvex::Context&, const pb::ArgReport& arg,
                             pb::ReplyReport* reply) {
  log::Infow("[req] - Report", "req_id", arg.req_id(), "param", pbjson::AsJSON(arg));
  auto run = [&]() -> errors::Error {
    reply->set_msg("ok");
    if (arg.mch_id().empty() || arg.openid().empty()) return errs::MissParam;

    // Reports of one player queue here, read to save, rather than spend
    // rounds failing each other's compare-and-set. The lock is the
    // player's own: other players' reports never wait on it, and keys no
    // row can have get no lock (the read then refuses them).
    players::RoundLock playerLock(arg.mch_id(), arg.openid());
    const auto method = static_cast<uint8_t>(arg.method() & 0xff);
    // Named, not a structured binding: the rounds below capture it.
    auto constructed = ConstructControl(arg.mch_id(), arg.openid(), arg.app_type(), arg.func(),
                                        arg.app_id(), arg.channel_id(), arg.platform(), method);
    if (constructed.second) return constructed.second;
    auto& c = constructed.first;
    c.IsSysShare = arg.is_system_share();
    // A record whose read failed holds no real counters: caps and limits
    // checked against it mean nothing, so it earns no award.
    const bool playerRead = c.player.Saveable();

    players::PlayerData& d = c.player.Data;
    StatRow promotion;
    std::string result;
    bool rejected = false;
    errors::Error stopped;
    // One round counts the report on the record as read; when another
    // request saved the player in between, Update reads it again and the
    // round starts over, the reply and all with it.
    auto round = [&]() -> bool {
      reply->Clear();
      reply->set_msg("ok");
      promotion = StatRow{{"id", arg.openid()}};
      if (awardCapped(c, arg.type())) {
        stopped = errs::FuncLimit;
        return false;
      }

      errors::Error reported;
      if (arg.type() == "ad") {
        reported = c.reportAD(arg.result(), arg.result_msg());
        promotion["@+ad"] = "1";
        promotion["ad_today"] = I32toA(d.TodayAppAD + d.TodayAD + 1);
      } else if (arg.type() == "share") {
        reported = c.reportShare(arg.result(), method);
        promotion["@+share"] = "1";
        promotion["share_today"] = I32toA(d.TodayShareToTimeline + d.TodayShareToGroup + 1);
      }

      result = arg.result_msg();
      rejected = static_cast<bool>(reported);
      if (rejected) {
        if (result == "ok" || result.empty()) result = "reject";
        if (errors::Is(reported, errs::CloseAD)) {
          reply->set_status(errs::ErrCode(errs::CloseAD));
          reply->set_msg("close ad");
        } else if (errors::Is(reported, errs::NoAD)) {
          reply->set_status(errs::ErrCode(errs::NoAD));
          reply->set_msg("no ad");
        } else {
          reply->set_status(errs::ErrCode(errs::ShareReject));
          reply->set_msg(c.GetRejectMsg(method));
        }
      } else if (result.empty()) {
        result = "ok";
      }

      // A new day of the function goes out with this report's own save.
      if (c.reachedFuncLimitUnsaved()) {
        stopped = errs::ShareLimit;
        return false;
      }
      stopped = {};
      if (!rejected) {
        auto& fs = d.FuncStatusMap[c.CounterKey()];
        fs.Val++;
        fs.LastTime = time::UnixSeconds(time::Now());
        reply->set_times(fs.Val);
      }
      return true;
    };
    const errors::Error saveErr = c.player.Update(players::ReadTimeout(), round);
    playerLock.Unlock();
    if (stopped) return stopped;
    if (saveErr) {
      log::Warnw("[req] - report", "req_id", arg.req_id(), "param", pbjson::AsJSON(arg), "error",
                 errors::Wrap(saveErr, "save player data failed").Text());
    }

    const TodayCounts n = CountsOf(d);
    reply->set_shared(n.shared);
    reply->set_shared_award(n.shared_award);
    reply->set_ad(n.ad);
    reply->set_ad_award(n.ad_award);
    const bool app = arg.app_type() == "app";
    reply->set_ad_show_limit(app ? c.limit->ClientAdApp : c.limit->ClientAD);
    reply->set_share_show_limit(
        ShareShowLimit(*c.limit, arg.app_type(), d.FissionUserShareCount,
                       app ? c.limit->AppShareShowNormal : c.limit->MiniGameShareShowNormal));
    reply->set_fission_user_share_count(d.FissionUserShareCount);

    pb::MchInfo mch;
    errors::Error merr = out_.GetMch ? errors::Error{} : errs::System;
    if (out_.GetMch) std::tie(mch, merr) = out_.GetMch(arg.mch_id());
    if (merr) {
      log::Warnw("[resp] - Report", "req_id", arg.req_id(), "error",
                 errors::Wrap(merr, "get merchant info failed").Text());
      return {};
    }

    std::string funcProp;
    if (mch.only_success() && !rejected) {
      if (!playerRead) {
        log::Errorw("[resp] - Report", "req_id", arg.req_id(), "error",
                    "player data was not read, no award granted");
      } else if (saveErr) {
        // The use was not counted (or may not have been): an award now
        // would be one the caps never see. Any claim stays in place.
        log::Errorw("[resp] - Report", "req_id", arg.req_id(), "openid", arg.openid(), "func",
                    arg.func(), "times", reply->times(), "error",
                    errors::Wrap(saveErr, "player data was not saved, no award granted").Text());
      } else {
        api::RequestAward req;
        req.OpenID = arg.openid();
        req.Times = reply->times();
        req.UUID = arg.uuid();
        req.AppID = arg.app_id();
        req.ChannelID = arg.channel_id();
        req.MchID = arg.mch_id();
        req.Func = arg.func();
        req.ShareType = arg.type();
        req.ShareStatus = 0;
        req.ShareMsg = "ok";
        req.TS = time::UnixSeconds(time::Now());
        req.Custom = arg.custom();
        req.GameID = arg.gameid();
        api::ResponseCommon resp;
        if (out_.DetailRequest) {
          out_.DetailRequest(req, resp);
        } else {
          resp.Code = errs::ErrCode(errs::System);
          resp.Msg = errs::Error(errs::System);
        }
        reply->set_status(resp.Code);
        reply->set_msg(resp.Msg);
        if (!resp.Prop.empty()) {
          auto props = ParseProps(resp.Prop);
          const std::string* smallest = nullptr;
          for (const auto& [k, n] : props) {
            (*reply->mutable_prop())[k] = n;
            if (!smallest || propKeyLess(k, *smallest)) smallest = &k;
          }
          if (smallest) funcProp = *smallest;
        }
      }
    }

    if (out_.updatePromotionData) {
      out_.updatePromotionData(arg.openid(), promotion);
    } else {
      log::Warnw("promotion data dropped: no platform client", "req_id", arg.req_id());
    }

    time::TimePoint now = time::Now();
    sendRow(StatRow{
        {"action", "report"},
        {"uuid", arg.uuid()},
        {"userid", arg.openid()},
        {"isnew", IsNewText(arg.regdate(), now)},
        {"time", time::Time::FromTimePoint(now).String()},
        {"level", std::to_string(c.limit->Level(d.FissionUserShareCount))},
        {"bought", BoughtText(arg.source())},
        {"appid", StatAppID(arg.app_id(), arg.platform())},
        {"channelid", arg.channel_id()},
        {"productid", arg.app_id()},
        {"platformid", StatPlatformID(arg.platform())},
        {"source", arg.source()},
        {"apptype", arg.app_type()},
        {"region", I32toA(arg.region())},
        {"gameid", I32toA(arg.gameid())},
        {"roomid", I32toA(arg.roomid())},
        {"func", arg.func()},
        {"devicecode", arg.devicecode()},
        {"forcetype", arg.forcetype()},
        {"forcemethod", I32toA(arg.forcemethod())},
        {"type", arg.type()},
        {"result", result},
        {"method", I32toA(arg.method())},
        {"material", arg.material()},
        {"materialid", I32toA(arg.materialid())},
        {"wxid", arg.wxid()},
        {"domain", arg.domain()},
        {"custom", arg.custom()},
        {"ad_platform", arg.ad_platform()},
        {"is_system_share", I32toA(arg.is_system_share())},
        {"share_a_today", I32toA(d.TodayAwardShares)},
        {"ad_a_today", I32toA(d.TodayAwardAds)},
        {"fusc", I32toA(d.FissionUserShareCount)},
        {"func_prop", funcProp},
        {"uselimit", I32toA(reply->times())},
    });
    return {};
  };

  errors::Error err = run();
  if (err) {
    log::Errorw("[resp] - Report", "req_id", arg.req_id(), "param", pbjson::AsJSON(arg), "error",
                err.Text());
    return errors::Cause(err);
  }
  log::Infow("[resp] - Report", "req_id", arg.req_id(), "param:", pbjson::AsJSON(arg), "result",
             pbjson::AsJSON(*reply));
  return {};
}

}  // namespace sharesrv::share
