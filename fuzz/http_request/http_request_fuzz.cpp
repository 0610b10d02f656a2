// Raw request bytes as a client sends them: the HTTP parser, the path and
// query decoding, routing, form reading and JSON binding of a request body.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/fission.h"
#include "pkg/ctx/ctx.h"
#include "pkg/web/engine.h"

namespace {

namespace http = boost::beast::http;
using namespace sharesrv;

// The engine is built on the first call and never deleted, so every later input runs through the
// same routes without registering them again.
web::Engine& Router() {
  static auto* r = [] {
    auto* e = new web::Engine();
    e->Use(web::Recovery());
    auto g = e->Group("/share/v2");
    g.POST("fission", [](web::Context& c) {
      ctx::context cc{&c};
      api::ReqFission req;
      // A bind error changes only the reply text, "1" instead of "0"; the handler passes status
      // 200 either way.
      auto [body, err] =
          cc.BindJSON([&](std::string_view b) { return api::BindReqFission(b, req); });
      c.JSON(200, err ? "1" : "0");
    });
    g.GET("limit", [](web::Context& c) {
      ctx::context cc{&c};
      (void)cc.QueryIntDefault("platform", 0);
      (void)cc.QueryIntArray("ids");
      (void)cc.QueryFloat("f");
      (void)cc.PostFormUintArray("a");
      c.String(200, cc.Query("app_type") + cc.GetHeader("X-OPENID"));
    });
    e->GET("/files/*any", [](web::Context& c) { c.String(200, std::string(c.Param("any"))); });
    return e;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> p;
  p.body_limit(1 << 20);
  // Without eager parsing, put would stop after the header and leave the body unread.
  p.eager(true);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(data, size), ec);
  if (ec || !p.is_header_done()) return 0;
  // A body shorter than its Content-Length becomes an error here, so only complete requests reach
  // the router.
  if (!p.is_done()) p.put_eof(ec);
  if (ec) return 0;
  auto res = Router().Handle(p.release(), web::Peer());
  // Any status outside the five below aborts the run; a 500, for example, counts as a failure.
  int st = res.result_int();
  if (st != 200 && st != 301 && st != 307 && st != 400 && st != 404) std::abort();
  return 0;
}
