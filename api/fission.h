#pragma once
// ReqFission: the body of the fission route. Thirteen members are numbers
// here where the protobuf ArgFission holds decimal text.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/json_write.h"
#include "libs/errors/error.h"

namespace sharesrv::api {

struct ReqFission {
  std::string Appid;           // appid
  std::string Channelid;       // channelid
  int32_t ProductId = 0;       // product_id
  int64_t Userprop = 0;        // userprop
  std::string Source;          // source
  int64_t Userid = 0;          // userid
  int64_t Fromuserid = 0;      // fromuserid
  int64_t Gcount = 0;          // gcount
  int64_t Vvalue = 0;          // vvalue
  std::string Fromopenid;      // fromopenid
  int64_t Fromuserprop = 0;    // fromuserprop
  std::string Fromusersource;  // fromusersource
  int64_t Fromgcount = 0;      // fromgcount
  int64_t Fromvvalue = 0;      // fromvvalue
  std::string Fromappid;       // fromappid
  std::string Fromchannelid;   // fromchannelid
  int64_t Region = 0;          // region
  int64_t Gameid = 0;          // gameid
  int64_t Roomid = 0;          // roomid
  int64_t Fromsharetime = 0;   // fromsharetime
  std::string Func;            // func
  std::string Devicecode;      // devicecode
  std::string Material;        // material
  int64_t Materialid = 0;      // materialid
  std::string Apptype;         // apptype
  std::string Wxopenid;        // wxopenid
  std::string Unionid;         // unionid
  std::string Fromunionid;     // fromunionid
  int32_t Uselimit = 0;        // uselimit
  int32_t Method = 0;          // method
  int32_t Platformid = 0;      // platformid
};

// Binds a fission body. Any error means the route answers 400 at once and
// records no fission; the record may then hold the members read before and
// after a mistyped one, and must not be used.
errors::Error BindReqFission(std::string_view body, ReqFission& req);

// The record's JSON form, with its omission rules. The service only reads
// this record; the writer exists for the API document and for tests.
void AppendJSON(std::string& out, const ReqFission& v, JSONForm form);

}  // namespace sharesrv::api
