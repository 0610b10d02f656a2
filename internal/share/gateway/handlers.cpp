// The HTTP handlers: records from the pools, the operation, the envelope.

#include "internal/share/gateway/handlers.h"

#include <exception>
#include <string>

#include "api/fission.h"
#include "api/pb_convert.h"
#include "internal/errs/errs.h"
#include "morvex/context.h"
#include "pkg/ctx/ctx.h"
#include "pkg/log/log.h"
#include "pkg/pbjson/json.h"

namespace sharesrv::share {
namespace {

// Turns HTTP requests into operation calls and their results into JSON envelopes. Each handler
// copies the identity headers, fills an argument from the query or the body, runs the operation
// through Guarded and writes one envelope. Limit, share and report lease their records from the
// pools, and those leases last until the handler returns, after the envelope is written; fission
// uses plain locals. Error replies differ by route: limit and share show just the innermost cause,
// while report and fission show the whole text with the cause's code.
struct Headers {
  std::string openid, mch_id, req_id;
};

Headers ReadHeaders(const web::Context& c) {
  return {std::string(c.Header("X-OPENID")), std::string(c.Header("X-MCH-ID")),
          std::string(c.Header("X-REQ-ID"))};
}

// Runs an operation; an exception escaping it is an unknown failure, so the
// envelope never says "ok" for a request that did not complete.
template <typename F>
errors::Error Guarded(std::string_view what, const std::string& req_id, F&& op) {
  try {
    return op();
  } catch (const std::exception& e) {
    log::Errorw("operation failed with an exception", "op", what, "req_id", req_id, "error",
                e.what());
  } catch (...) {
    log::Errorw("operation failed with an exception", "op", what, "req_id", req_id);
  }
  // Both catch branches end here, so a thrown value not derived from std::exception becomes an
  // error too, though its log line carries no text.
  return errs::Unknown;
}

// Limit and share: code and text of the innermost cause.
template <typename Env>
void SetFromCause(Env& env, const errors::Error& err) {
  // Cause is taken from a real error only; an empty one gives status 0 and the text "ok".
  errors::Error cause = err ? errors::Cause(err) : errors::Error{};
  env.Status = errs::ErrCode(cause);
  env.Msg = errs::Error(cause);
}

// Int parse of a query value; 0 when absent or not a number.
int32_t QueryInt32(web::Context& c, std::string_view key) {
  ctx::context cc{&c};
  int64_t v = cc.QueryIntDefault(key, 0);
  // Checked before the cast, which would otherwise wrap: 3000000000 gives 0 here instead of
  // -1294967296.
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace

Operations OperationsOf(Server& srv) {
  using namespace std::placeholders;
  // Binds the address of srv, so the server must outlive the result. The initialisers are
  // positional and must follow the field order of Operations.
  return {std::bind(&Server::GetLimit, &srv, _1, _2, _3),
          std::bind(&Server::ShareData, &srv, _1, _2, _3),
          std::bind(&Server::Report, &srv, _1, _2, _3),
          std::bind(&Server::Fission, &srv, _1, _2, _3)};
}

void Handlers::HandlerLimit(web::Context& c) {
  Headers h = ReadHeaders(c);
  ctx::context cc{&c};
  auto reply = pools_.poolLimitInfo.Get();
  auto resp = pools_.poolRespLimit.Get();
  auto arg = pools_.poolArgLimit.Get();
  arg->set_openid(h.openid);
  arg->set_mch_id(h.mch_id);
  arg->set_app_type(cc.Query("app_type"));
  arg->set_req_id(h.req_id);
  arg->set_platform(QueryInt32(c, "platform"));
  arg->set_vipvalue(QueryInt32(c, "vipvalue"));

  errors::Error err = Guarded(
      "GetLimit", h.req_id, [&] { return ops_.GetLimit(morvex::Background(), *arg, reply.get()); });
  SetFromCause(*resp, err);
  if (!err) resp->Data = api::LimitInfoFromLimit(*reply);
  c.JSON(200, api::ReplyBody(*resp));
}

void Handlers::HandlerShareData(web::Context& c) {
  Headers h = ReadHeaders(c);
  auto req = pools_.poolReqShareData.Get();  // kept for the record's life cycle; never filled
  auto arg = pools_.poolArgShare.Get();
  auto reply = pools_.poolShareData.Get();
  auto resp = pools_.poolRespShareData.Get();

  std::string body = ctx::context{&c}.GetRequestBody();
  // Parsed before the header fields are set, so the headers win: a body with openid 99 and a
  // header of 42 ends with 42. After a parse failure the operation is skipped and the parser's own
  // error is answered.
  errors::Error err = pbjson::Unmarshal(body, *arg);
  if (err) {
    log::Errorw("[req] - ShareData", "req_id", h.req_id, "error", err.Text(), "body", body);
  } else {
    arg->set_openid(h.openid);
    arg->set_mch_id(h.mch_id);
    arg->set_req_id(h.req_id);
    err = Guarded("ShareData", h.req_id,
                  [&] { return ops_.ShareData(morvex::Background(), *arg, reply.get()); });
  }
  SetFromCause(*resp, err);
  // The envelope borrows a pointer to the leased reply instead of copying it, so the body has to
  // be written while that lease lives.
  if (!err) resp->Data = reply.get();
  c.JSON(200, api::ReplyBody(*resp));
  resp->Data = nullptr;  // the reply goes back to its own pool
}

void Handlers::HandlerReport(web::Context& c) {
  Headers h = ReadHeaders(c);
  auto arg = pools_.poolArgReport.Get();
  auto resp = pools_.poolRespReport.Get();
  auto reply = pools_.poolReplyReport.Get();

  std::string body = ctx::context{&c}.GetRequestBody();
  errors::Error err;
  // Unlike in the share handler, the client gets ParamInvalid here and the parser's text goes to
  // the log alone.
  if (auto berr = pbjson::Unmarshal(body, *arg)) {
    log::Errorw("[req] - report", "req_id", h.req_id, "error", berr.Text(), "body", body);
    err = errs::ParamInvalid;
  } else {
    arg->set_mch_id(h.mch_id);
    arg->set_openid(h.openid);
    arg->set_req_id(h.req_id);
    err = Guarded("Report", h.req_id,
                  [&] { return ops_.Report(morvex::Background(), *arg, reply.get()); });
  }
  if (err) {
    resp->Status = errs::ErrCode(errors::Cause(err));
    resp->Msg = errs::Error(err);
  } else {
    // Without an error the operation still chooses the status. A reply of 2000001 with "limit
    // reached" goes out without counters, since Data is filled for status 0 only.
    resp->Status = reply->status();
    resp->Msg = reply->msg();
    if (reply->status() == 0) resp->Data = api::LimitInfoFromReport(*reply);
  }
  c.JSON(200, api::ReplyBody(*resp));
}

void Handlers::HandlerFission(web::Context& c) {
  Headers h = ReadHeaders(c);
  pb::ResponseCommonStatus reply;
  api::ResponseCommonStatus resp;
  api::ReqFission req;

  std::string body = ctx::context{&c}.GetRequestBody();
  errors::Error err;
  // The body was read beforehand so that the log line can show it. A failed binding sets HTTP 400,
  // whereas share and report answer 200 for a body they cannot parse.
  if (auto berr = c.MustBindJSON([&](std::string_view b) { return api::BindReqFission(b, req); })) {
    log::Errorw("[req] - Fission", "req_id", h.req_id, "error", berr.Text(), "body", body);
    err = errs::ParamInvalid;
  } else {
    // The header values are passed by position: open id, merchant id, request id.
    pb::ArgFission arg = api::ToArgFission(req, {h.openid, h.mch_id, h.req_id});
    err = Guarded("Fission", h.req_id,
                  [&] { return ops_.Fission(morvex::Background(), arg, &reply); });
  }
  if (err) {
    resp.Status = errs::ErrCode(errors::Cause(err));
    resp.Msg = errs::Error(err);
  } else {
    resp.Status = reply.status();
    resp.Msg = reply.msg();
  }
  c.JSON(200, api::ReplyBody(resp));  // after a failed binding the 400 status line stays
}

}  // namespace sharesrv::share
