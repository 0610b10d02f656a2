/*
 * Turns the stored JSON of a function point into a FuncConf. ParseFuncConf parses the text, begins
 * with the record of NewFuncConf and hands both to Decode, which fills the fields through the key
 * table kFields. FuncRejectLimit, the one nested record, has its own key table and Decode
 * overload.
 */
#include "internal/funcpoint/func_conf.h"

#include "pkg/json/bind.h"

namespace sharesrv::funcpoint {
namespace {

using json::DecodeMember;
using json::FieldSpec;

constexpr FieldSpec<FuncRejectLimit> kRejectLimitFields[] = {
    {"min", &DecodeMember<&FuncRejectLimit::Min>},
    {"max", &DecodeMember<&FuncRejectLimit::Max>},
};

// Ties each JSON key to the member it fills. A member added to FuncConf needs a row here before a
// document can set it.
constexpr FieldSpec<FuncConf> kFields[] = {
    {"tag", &DecodeMember<&FuncConf::Tag>},
    {"used", &DecodeMember<&FuncConf::Used>},
    {"allow_action_type", &DecodeMember<&FuncConf::AllowActionType>},
    {"level_action", &DecodeMember<&FuncConf::LevelAction>},
    {"ad_first", &DecodeMember<&FuncConf::ADFirst>},
    {"ignore_force_type", &DecodeMember<&FuncConf::IgnoreForceType>},
    {"daily_limit", &DecodeMember<&FuncConf::DailyLimit>},
    {"daily_limit_vip", &DecodeMember<&FuncConf::DailyLimitVIP>},
    {"platform", &DecodeMember<&FuncConf::Platform>},
    {"is_controller", &DecodeMember<&FuncConf::IsController>},
    {"opt_channels", &DecodeMember<&FuncConf::OptChannels>},
    {"reject_limit", &DecodeMember<&FuncConf::RejectLimit>},
    {"start_prob", &DecodeMember<&FuncConf::StartProb>},
    {"prob_step", &DecodeMember<&FuncConf::ProbStep>},
    {"reject_msg", &DecodeMember<&FuncConf::RejectMsg>},
    {"force_action_order", &DecodeMember<&FuncConf::ForceActionOrder>},
    {"ip_action", &DecodeMember<&FuncConf::IPAction>},
    {"app_action", &DecodeMember<&FuncConf::AppAction>},
    {"is_award", &DecodeMember<&FuncConf::IsAward>},
    {"is_award_ad", &DecodeMember<&FuncConf::IsAwardAD>},
    {"share_self", &DecodeMember<&FuncConf::ShareSelf>},
    {"have_award", &DecodeMember<&FuncConf::HaveAward>},
    {"remark", &DecodeMember<&FuncConf::Remark>},
};

}  // namespace

FuncConf NewFuncConf() {
  FuncConf c;
  // Differs from the struct's own default of 0: a document without "used" ends with 1, while an
  // explicit "used":0 overwrites it.
  c.Used = 1;
  return c;
}

errors::Error Decode(const json::Value& v, FuncRejectLimit& out) {
  return json::DecodeObject<FuncRejectLimit>(v, "FuncRejectLimit", kRejectLimitFields, out);
}

errors::Error Decode(const json::Value& v, FuncConf& out) {
  return json::DecodeObject<FuncConf>(v, "FuncConf", kFields, out);
}

// The record is returned along with an error as well: it is still the fresh one when the text does
// not parse, and whatever Decode left when a member fails. Callers have to check the error before
// they use it.
errors::Result<FuncConf> ParseFuncConf(std::string_view doc) {
  FuncConf conf = NewFuncConf();
  auto [v, err] = json::Parse(doc);
  if (err) return {std::move(conf), err};
  err = Decode(v, conf);
  return {std::move(conf), err};
}

}  // namespace sharesrv::funcpoint
