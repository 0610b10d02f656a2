// RunHttp: the router of the share routes over the Beast server.

#include "internal/share/gateway/run_http.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/merchant/merchant.h"
#include "internal/prometheus/prometheus.h"
#include "pkg/swaggerui/swaggerui.h"
#include "pkg/web/mode.h"
#include "pkg/web/pprof.h"

namespace sharesrv::share {
namespace {
constexpr errors::Node kUnknownRunMode{"unknown run mode"};
}  // namespace

const errors::Error ErrUnknownRunMode{&kUnknownRunMode};

// The merchant record is moved into a shared_ptr, so whoever holds the result keeps the record
// alive after this call ends. On error the pointer is null and the error is passed on unchanged.
middleware::MchLookup DefaultMchLookup() {
  return [](const std::string& mch_id) -> errors::Result<std::shared_ptr<const pb::MchInfo>> {
    auto [info, err] = merchant::GetMch(mch_id);
    if (err) return {nullptr, err};
    return {std::make_shared<const pb::MchInfo>(std::move(info)), errors::Error{}};
  };
}

errors::Error SetupRouter(web::Engine& r, std::string_view runmode, Handlers& h,
                          middleware::MchLookup getMch) {
  // Checked before anything touches the engine, so a refused mode leaves no routes behind. The
  // match is exact: "Release" is refused, while an empty mode goes on to SetMode.
  if (runmode != "debug" && runmode != "release" && runmode != "test" && !runmode.empty()) {
    return errors::Wrapf(ErrUnknownRunMode, "run mode \"{}\"", runmode);
  }
  // Wrapped over the same error as above, so a caller tests for one error whichever check refused
  // the mode.
  if (auto err = web::SetMode(runmode)) return errors::Wrap(ErrUnknownRunMode, err.Text());

  // Must stay above the Use calls: a route gets only the middleware added before it.
  if (runmode == "debug") {
    r.GET("/swagger/*any", swaggerui::Handler());
    web::AddPprofRoutes(r);
  }
  if (runmode == "release") r.Use(middleware::IPFilterMiddleware());
  r.Use(web::Recovery(), middleware::MiddleCors(), middleware::SignMiddleware(std::move(getMch)),
        middleware::PrometheusMiddleware());

  r.GET("/metric", prometheus::Handler());
  auto g = r.Group("/share/v2");
  // The lambdas hold a reference to `h`, so it must outlive the engine. HttpGateway ensures this
  // by declaring handlers_ before engine_, which destroys the engine first.
  g.GET("limit", [&h](web::Context& c) { h.HandlerLimit(c); });
  g.POST("share", [&h](web::Context& c) { h.HandlerShareData(c); });
  g.POST("report", [&h](web::Context& c) { h.HandlerReport(c); });
  g.POST("fission", [&h](web::Context& c) { h.HandlerFission(c); });
  std::printf("route group %s: GET limit, POST share, POST report, POST fission\n",
              g.BasePath().c_str());
  std::fflush(stdout);
  return {};
}

errors::Error HttpGateway::RunHttp(int port, std::string_view runmode, web::ServerOptions opts) {
  if (auto err = SetupRouter(engine_, runmode, handlers_, getMch_)) return err;
  opts.port = port;
  auto srv = std::make_shared<web::Server>(engine_, opts);
  // The server is stored only once it listens, so Port stays 0 after a failed bind, and before
  // Serve, which blocks, so that Shutdown can find it.
  if (auto err = srv->Listen()) return err;
  srv_.store(srv);
  return srv->Serve();
}

errors::Error HttpGateway::Shutdown(std::chrono::milliseconds bound) {
  auto srv = srv_.load();
  if (!srv) return {};
  return srv->Shutdown(bound);
}

int HttpGateway::Port() const {
  auto srv = srv_.load();
  return srv ? srv->Port() : 0;
}

}  // namespace sharesrv::share
