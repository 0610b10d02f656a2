#pragma once
// The four HTTP handlers of the share service: each turns a signed request
// into a call of the same Server operation that the RPC interface exposes
// (with a background context: a client that goes away does not cancel it)
// and answers HTTP 200 with the JSON envelope {status, msg, data}.
//
//   Handlers h(OperationsOf(server));
//   group.GET("limit", [&h](web::Context& c) { h.HandlerLimit(c); });
//
// Reply step: limit and share answer the code and text of the error's
// innermost cause; report and fission the code of the innermost cause with
// the text of the whole chain, and without an error the reply's own Status
// and Msg. An exception escaping an operation answers 100000 (never "ok").
// Limit, share and report take their records from the pools and return
// them cleared after the reply is written; fission takes fresh ones.
//
// Thread-safe: requests run concurrently on the server's workers.

#include <functional>

#include "api/pb/api.pb.h"
#include "api/response.h"
#include "api/share_data.h"
#include "internal/share/gateway/pool.h"
#include "internal/share/server.h"
#include "pkg/web/context.h"

namespace sharesrv::share {

// The ten pools of the HTTP routes.
struct Pools {
  ObjectPool<api::ResponseLimit> poolRespLimit{[](api::ResponseLimit& r) { r.Reset(); }};
  ObjectPool<pb::ArgLimit> poolArgLimit{[](pb::ArgLimit& r) { r.Clear(); }};
  ObjectPool<pb::LimitInfo> poolLimitInfo{[](pb::LimitInfo& r) { r.Clear(); }};
  ObjectPool<pb::ArgShare> poolArgShare{[](pb::ArgShare& r) { r.Clear(); }};
  ObjectPool<api::ReqShareData> poolReqShareData{[](api::ReqShareData& r) { r.Reset(); }};
  ObjectPool<api::ResponseShareData> poolRespShareData{
      [](api::ResponseShareData& r) { r.Reset(); }};
  ObjectPool<api::RespShareData> poolShareData{[](api::RespShareData& r) { r.Reset(); }};
  ObjectPool<pb::ArgReport> poolArgReport{[](pb::ArgReport& r) { r.Clear(); }};
  ObjectPool<api::ResponseReport> poolRespReport{[](api::ResponseReport& r) { r.Reset(); }};
  ObjectPool<pb::ReplyReport> poolReplyReport{[](pb::ReplyReport& r) { r.Clear(); }};
};

// The operations the handlers call: the Server's methods, or stand-ins in
// tests.
struct Operations {
  std::function<errors::Error(const morvex::Context&, const pb::ArgLimit&, pb::LimitInfo*)>
      GetLimit;
  std::function<errors::Error(const morvex::Context&, const pb::ArgShare&, api::RespShareData*)>
      ShareData;
  std::function<errors::Error(const morvex::Context&, const pb::ArgReport&, pb::ReplyReport*)>
      Report;
  std::function<errors::Error(const morvex::Context&, const pb::ArgFission&,
                              pb::ResponseCommonStatus*)>
      Fission;
};
// The methods of `srv`, which must outlive the result.
Operations OperationsOf(Server& srv);

class Handlers {
 public:
  explicit Handlers(Operations ops) : ops_(std::move(ops)) {}

  void HandlerLimit(web::Context& c);
  void HandlerShareData(web::Context& c);
  void HandlerReport(web::Context& c);
  void HandlerFission(web::Context& c);

  Pools& pools() { return pools_; }

 private:
  Operations ops_;
  Pools pools_;
};

}  // namespace sharesrv::share
