/*
 * Answers one award request by trying three sources in turn: a failed share gets an empty ok, a
 * function tag in the handler table runs that handler, and anything else is looked up as a
 * configured award for the function and merchant. Configured awards are granted here through
 * OpDataXX, while handlers do their own granting. The JSON helpers turn the resulting props into
 * the response's Prop text, and the text helpers format records for logging.
 */
#include "internal/share/award_dispatch.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/errs/errs.h"
#include "internal/funcaward/funcaward.h"
#include "internal/share/proplink/prop_link.h"
#include "pkg/log/log.h"

namespace sharesrv::share {
namespace {

// Flushes after the newline, so the line is out before the caller goes on to the grant.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Appends to `out`; props 15:100 add {"15":100}, an empty map adds {}.
void AppendProps(std::string& out, const PropMap& props) {
  out += '{';
  bool first = true;
  for (const auto& [id, n] : props) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("\"{}\":{}", id, n);
  }
  out += '}';
}

// Leaves Prop and Data as the caller had them.
void SetCatalogue(api::ResponseCommon& resp, const errors::Error& value) {
  resp.Code = errs::ErrCode(value);
  resp.Msg = value.Text();
}

}  // namespace

AwardHandlerTable initAwardHandle() {
  return {
      {"shake_in_game", &awardShake},           {"m-shake_in_game", &awardShake},
      {"moneytree", &awardMoneyTree},           {"m-moneytree", &awardMoneyTree},
      {"fail_give_money", &awardFailGiveMoney}, {"m-fail_give_money", &awardFailGiveMoney},
      {"win_give_money", &awardWinGiveMoney},   {"m-win_give_money", &awardWinGiveMoney},
      {"gd_stage_double", &awardGdSjStage},     {"m-gd_stage_double", &awardGdSjStage},
      {"sj_stage_double", &awardGdSjStage},     {"m-sj_stage_double", &awardGdSjStage},
      {"lack_money", &awardLackMoney},          {"m-lack_money", &awardLackMoney},
  };
}

const AwardHandlerTable& FuncAwardHandles() {
  static const AwardHandlerTable table = initAwardHandle();
  return table;
}

// No map gives null, an empty map gives {}: callers can tell the two apart.
std::string PropsJSON(const std::optional<PropMap>& props) {
  if (!props) return "null";
  std::string out;
  AppendProps(out, *props);
  return out;
}

std::string PropsByNumJSON(const std::map<int64_t, PropMap>& by_num) {
  std::string out = "{";
  bool first = true;
  for (const auto& [times, props] : by_num) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("\"{}\":", times);
    AppendProps(out, props);
  }
  return out + "}";
}

// Doubled braces print as single ones; arguments must stay in placeholder order.
std::string RequestAwardText(const api::RequestAward& r) {
  return fmt::format(
      "{{OpenID:{} Times:{} UUID:{} AppID:{} ChannelID:{} MchID:{} Func:{} ShareType:{} "
      "ShareStatus:{} "
      "ShareMsg:{} TS:{} Custom:{} GameID:{}}}",
      r.OpenID, r.Times, r.UUID, r.AppID, r.ChannelID, r.MchID, r.Func, r.ShareType, r.ShareStatus,
      r.ShareMsg, r.TS, r.Custom, r.GameID);
}

std::string ResponseCommonText(const api::ResponseCommon& r) {
  return fmt::format("{{Code:{} Msg:{} Prop:{} Data:{}}}", r.Code, r.Msg, r.Prop, r.Data);
}

void DetailRequest(const api::RequestAward& req, api::ResponseCommon& resp) {
  // Comes before the parameter check, so a failed share without Func or MchID is still answered
  // ok.
  if (req.ShareStatus != 0) {
    resp.Code = 0;
    resp.Msg = "ok";
    return;
  }
  if (req.Func.empty() || req.MchID.empty()) {
    SetCatalogue(resp, errs::MissParam);
    return;
  }
  const auto& handlers = FuncAwardHandles();
  // A handler hides any configured row with the same function.
  if (auto h = handlers.find(req.Func); h != handlers.end()) {
    AwardResult r = h->second(req);
    resp.Code = r.code;
    resp.Msg = std::move(r.msg);
    resp.Prop = PropsJSON(r.props);
    return;
  }
  // Func "t" and merchant "m1" look up "t_m1".
  auto award = funcaward::GetFuncMap(req.Func + "_" + req.MchID);
  if (!award) {
    resp.Code = 0;
    resp.Msg = "ok";
    return;
  }
  PrintLine("canshu " + RequestAwardText(req) + " jiangli " + award->String());

  if (award->AwardsType == 0 || award->AwardsType == 1) {
    auto uid = AwardUserID(req.OpenID);
    if (!uid) {
      SetCatalogue(resp, errs::ParamInvalid);
      return;
    }
    // With counts 1 and 3 configured, Times 2 leaves this empty: an empty grant is still sent and
    // Prop becomes "null".
    std::optional<PropMap> props;
    if (award->AwardsType == 0) {
      props = award->Awards;
    } else if (auto row = award->AwardsByNum.find(req.Times); row != award->AwardsByNum.end()) {
      props = row->second;
    }
    std::vector<std::string> ext{req.Func, req.ShareType,
                                 req.ShareType + std::to_string(req.Times)};
    if (!OpDataXX(*uid, "share", props.value_or(PropMap{}), ext, 0)) {
      log::Errorf("opdata err:{}", RequestAwardText(req));
      SetCatalogue(resp, errs::OpDataFail);
      return;
    }
    // Set only once the grant went through, so a failed one leaves Prop untouched.
    resp.Prop = PropsJSON(props);
    if (award->AwardsType == 0) PrintLine("发奖励 " + resp.Prop);
  }
  resp.Code = 0;
  resp.Msg = "ok";
}

}  // namespace sharesrv::share
