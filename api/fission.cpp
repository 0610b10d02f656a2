#include "api/fission.h"

#include <array>

#include "api/json_fields.h"

namespace sharesrv::api {
namespace {

using R = ReqFission;
constexpr bool kOmit = true;
constexpr std::array<Field<R>, 31> kReqFissionFields{{
    {"appid", &R::Appid},
    {"channelid", &R::Channelid},
    {"product_id", &R::ProductId},
    {"userprop", &R::Userprop, kOmit},
    {"source", &R::Source, kOmit},
    {"userid", &R::Userid, kOmit},
    {"fromuserid", &R::Fromuserid, kOmit},
    {"gcount", &R::Gcount, kOmit},
    {"vvalue", &R::Vvalue, kOmit},
    {"fromopenid", &R::Fromopenid, kOmit},
    {"fromuserprop", &R::Fromuserprop, kOmit},
    {"fromusersource", &R::Fromusersource, kOmit},
    {"fromgcount", &R::Fromgcount, kOmit},
    {"fromvvalue", &R::Fromvvalue, kOmit},
    {"fromappid", &R::Fromappid, kOmit},
    {"fromchannelid", &R::Fromchannelid, kOmit},
    {"region", &R::Region, kOmit},
    {"gameid", &R::Gameid, kOmit},
    {"roomid", &R::Roomid, kOmit},
    {"fromsharetime", &R::Fromsharetime, kOmit},
    {"func", &R::Func, kOmit},
    {"devicecode", &R::Devicecode, kOmit},
    {"material", &R::Material, kOmit},
    {"materialid", &R::Materialid, kOmit},
    {"apptype", &R::Apptype, kOmit},
    {"wxopenid", &R::Wxopenid},
    {"unionid", &R::Unionid},
    {"fromunionid", &R::Fromunionid},
    {"uselimit", &R::Uselimit},
    {"method", &R::Method},
    {"platformid", &R::Platformid},
}};

}  // namespace

errors::Error BindReqFission(std::string_view body, ReqFission& req) {
  return BindRecord<R>(body, req, kReqFissionFields);
}

void AppendJSON(std::string& out, const ReqFission& v, JSONForm form) {
  AppendRecord<R>(out, v, kReqFissionFields, form);
}

}  // namespace sharesrv::api
