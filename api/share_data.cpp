/*
 * Turns the share reply and share request records into JSON from constant field tables. Each table
 * pairs a key with a member pointer, and AppendRecord walks it for the given record, so adding or
 * renaming a key is a change to the table and not to the functions.
 */
#include "api/share_data.h"

#include <array>

#include "api/json_fields.h"

namespace sharesrv::api {
namespace {

using ShareResp = RespShareData;
// Keys are written in table order, and records_test.cpp compares the exact text, so moving a row
// changes the expected output. The array size must grow with a new row, or the code does not
// compile.
constexpr std::array<Field<ShareResp>, 24> kRespShareDataFields{{
    {"type", &ShareResp::Type},
    {"func", &ShareResp::Func},
    {"material", &ShareResp::Material},
    {"materialid", &ShareResp::MaterialId},
    {"wxid", &ShareResp::WxId},
    {"is_system_share", &ShareResp::IsSysShare},
    {"domain", &ShareResp::Domain},
    {"title", &ShareResp::Title},
    {"url", &ShareResp::Url},
    {"image", &ShareResp::Image},
    {"desc", &ShareResp::Text},
    {"share_limit", &ShareResp::Shared},
    {"share_a_limit", &ShareResp::SharedAward},
    {"ad_limit", &ShareResp::Ad},
    {"ad_a_limit", &ShareResp::AdAward},
    {"use_limit", &ShareResp::Times},
    {"ad_show_all", &ShareResp::AdShowLimit},
    {"share_show_all", &ShareResp::ShareShowLimit},
    {"fusc", &ShareResp::FissionUserShareCount},
    {"uuid", &ShareResp::Uuid},
    {"method", &ShareResp::Method},
    {"transmitargs", &ShareResp::Transmitargs},
    {"needreport", &ShareResp::Needreport},
    {"syncreport", &ShareResp::Syncreport},
}};

using ShareReq = ReqShareData;
// Rows marked kOmitEmpty vanish when the member is zero or empty; the others are written
// regardless. The record's wxid has no row, which keeps it out of the JSON.
constexpr std::array<Field<ShareReq>, 19> kReqShareDataFields{{
    {"app_type", &ShareReq::AppType},
    {"func", &ShareReq::Func},
    {"app_id", &ShareReq::AppID},
    {"channel_id", &ShareReq::ChannelID},
    {"force_type", &ShareReq::ForceType, kOmitEmpty},
    {"platform", &ShareReq::Platform},
    {"region", &ShareReq::Region, kOmitEmpty},
    {"game_round", &ShareReq::GameRound, kOmitEmpty},
    {"device", &ShareReq::Device, kOmitEmpty},
    {"recharge_level", &ShareReq::RechargeLevel, kOmitEmpty},
    {"custom", &ShareReq::Custom, kOmitEmpty},
    {"force_method", &ShareReq::ForceMethod, kOmitEmpty},
    {"player_level", &ShareReq::PlayerLevel, kOmitEmpty},
    {"client_ip", &ShareReq::ClientIP, kOmitEmpty},
    {"regdate", &ShareReq::Regdate},
    {"level", &ShareReq::Level},
    {"gameid", &ShareReq::Gameid},
    {"roomid", &ShareReq::Roomid},
    {"transmitargs", &ShareReq::Transmitargs},
}};

}  // namespace

void AppendJSON(std::string& out, const RespShareData& v, JSONForm form) {
  AppendRecord<ShareResp>(out, v, kRespShareDataFields, form);
}

// Uses the fast form so that <, > and & stay readable in titles and URLs.
void LogValue(std::string& out, const RespShareData& v) {
  AppendJSON(out, v, JSONForm::kFast);
}

void AppendJSON(std::string& out, const ReqShareData& v, JSONForm form) {
  AppendRecord<ShareReq>(out, v, kReqShareDataFields, form);
}

}  // namespace sharesrv::api
