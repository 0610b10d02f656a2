#include "api/share_data.h"

#include <array>

#include "api/json_fields.h"

namespace sharesrv::api {
namespace {

using R = RespShareData;
constexpr std::array<Field<R>, 24> kRespShareDataFields{{
    {"type", &R::Type},
    {"func", &R::Func},
    {"material", &R::Material},
    {"materialid", &R::MaterialId},
    {"wxid", &R::WxId},
    {"is_system_share", &R::IsSysShare},
    {"domain", &R::Domain},
    {"title", &R::Title},
    {"url", &R::Url},
    {"image", &R::Image},
    {"desc", &R::Text},
    {"share_limit", &R::Shared},
    {"share_a_limit", &R::SharedAward},
    {"ad_limit", &R::Ad},
    {"ad_a_limit", &R::AdAward},
    {"use_limit", &R::Times},
    {"ad_show_all", &R::AdShowLimit},
    {"share_show_all", &R::ShareShowLimit},
    {"fusc", &R::FissionUserShareCount},
    {"uuid", &R::Uuid},
    {"method", &R::Method},
    {"transmitargs", &R::Transmitargs},
    {"needreport", &R::Needreport},
    {"syncreport", &R::Syncreport},
}};

using Q = ReqShareData;
constexpr bool kOmit = true;
constexpr std::array<Field<Q>, 19> kReqShareDataFields{{
    {"app_type", &Q::AppType},
    {"func", &Q::Func},
    {"app_id", &Q::AppID},
    {"channel_id", &Q::ChannelID},
    {"force_type", &Q::ForceType, kOmit},
    {"platform", &Q::Platform},
    {"region", &Q::Region, kOmit},
    {"game_round", &Q::GameRound, kOmit},
    {"device", &Q::Device, kOmit},
    {"recharge_level", &Q::RechargeLevel, kOmit},
    {"custom", &Q::Custom, kOmit},
    {"force_method", &Q::ForceMethod, kOmit},
    {"player_level", &Q::PlayerLevel, kOmit},
    {"client_ip", &Q::ClientIP, kOmit},
    {"regdate", &Q::Regdate},
    {"level", &Q::Level},
    {"gameid", &Q::Gameid},
    {"roomid", &Q::Roomid},
    {"transmitargs", &Q::Transmitargs},
}};

}  // namespace

void AppendJSON(std::string& out, const RespShareData& v, JSONForm form) {
  AppendRecord<R>(out, v, kRespShareDataFields, form);
}

void LogValue(std::string& out, const RespShareData& v) {
  AppendJSON(out, v, JSONForm::kFast);
}

void AppendJSON(std::string& out, const ReqShareData& v, JSONForm form) {
  AppendRecord<Q>(out, v, kReqShareDataFields, form);
}

}  // namespace sharesrv::api
