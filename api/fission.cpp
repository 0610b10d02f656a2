/*
 * Binds and writes the fission record by handing one field table to the generic BindRecord and
 * AppendRecord, so reading and writing agree on keys and order, and a member without an entry is
 * neither read nor written.
 */
#include "api/fission.h"

#include <array>

#include "api/json_fields.h"

namespace sharesrv::api {
namespace {

using Fission = ReqFission;
// Entry order is the byte order of the written object. Nine entries lack kOmitEmpty, so a blank
// record still yields those nine keys. Keep the size equal to the entry count: a spare slot would
// hold an empty key and a null member pointer.
constexpr std::array<Field<Fission>, 31> kReqFissionFields{{
    {"appid", &Fission::Appid},
    {"channelid", &Fission::Channelid},
    {"product_id", &Fission::ProductId},
    {"userprop", &Fission::Userprop, kOmitEmpty},
    {"source", &Fission::Source, kOmitEmpty},
    {"userid", &Fission::Userid, kOmitEmpty},
    {"fromuserid", &Fission::Fromuserid, kOmitEmpty},
    {"gcount", &Fission::Gcount, kOmitEmpty},
    {"vvalue", &Fission::Vvalue, kOmitEmpty},
    {"fromopenid", &Fission::Fromopenid, kOmitEmpty},
    {"fromuserprop", &Fission::Fromuserprop, kOmitEmpty},
    {"fromusersource", &Fission::Fromusersource, kOmitEmpty},
    {"fromgcount", &Fission::Fromgcount, kOmitEmpty},
    {"fromvvalue", &Fission::Fromvvalue, kOmitEmpty},
    {"fromappid", &Fission::Fromappid, kOmitEmpty},
    {"fromchannelid", &Fission::Fromchannelid, kOmitEmpty},
    {"region", &Fission::Region, kOmitEmpty},
    {"gameid", &Fission::Gameid, kOmitEmpty},
    {"roomid", &Fission::Roomid, kOmitEmpty},
    {"fromsharetime", &Fission::Fromsharetime, kOmitEmpty},
    {"func", &Fission::Func, kOmitEmpty},
    {"devicecode", &Fission::Devicecode, kOmitEmpty},
    {"material", &Fission::Material, kOmitEmpty},
    {"materialid", &Fission::Materialid, kOmitEmpty},
    {"apptype", &Fission::Apptype, kOmitEmpty},
    {"wxopenid", &Fission::Wxopenid},
    {"unionid", &Fission::Unionid},
    {"fromunionid", &Fission::Fromunionid},
    {"uselimit", &Fission::Uselimit},
    {"method", &Fission::Method},
    {"platformid", &Fission::Platformid},
}};

}  // namespace

// A body of null succeeds, and keys the body lacks keep what req held, so pass a fresh record.
errors::Error BindReqFission(std::string_view body, ReqFission& req) {
  return BindRecord<Fission>(body, req, kReqFissionFields);
}

void AppendJSON(std::string& out, const ReqFission& v, JSONForm form) {
  AppendRecord<Fission>(out, v, kReqFissionFields, form);
}

}  // namespace sharesrv::api
