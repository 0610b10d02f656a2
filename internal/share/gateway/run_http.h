#pragma once
// The HTTP side of the service: the router with its middleware and routes,
// and RunHttp, which serves it until Shutdown.
//
//   share::HttpGateway gw(OperationsOf(server), DefaultMchLookup());
//   auto err = gw.RunHttp(9091, "release");   // blocks; ErrServerClosed after Shutdown
//   ... gw.Shutdown(5s) from another thread ...
//
// Routes: in debug mode only, before any middleware, the document viewer
// "/swagger/*any" and the eight "/debug/pprof/" routes; in release mode the
// address filter first; then for every later route (and for requests that
// match none) recovery, CORS, signature, metrics; GET "/metric" and the group
// "/share/v2" with GET limit, POST share, POST report, POST fission.
//
// RunHttp runs once; Shutdown may come from any thread, before or during
// serving (before: nothing to stop).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/middleware/middleware.h"
#include "internal/share/gateway/handlers.h"
#include "libs/errors/error.h"
#include "pkg/sync/shared_slot.h"
#include "pkg/web/engine.h"
#include "pkg/web/server.h"

namespace sharesrv::share {

// RunHttp's error for a run mode other than "debug", "release", "test" or
// empty; the process ends with exit status 2 on it.
extern const errors::Error ErrUnknownRunMode;

// The merchant lookup of the signature check over merchant::GetMch.
middleware::MchLookup DefaultMchLookup();

// Adds the middleware and routes for `runmode` to `r` (after setting the
// framework's mode). ErrUnknownRunMode, wrapped with the mode, adds nothing.
errors::Error SetupRouter(web::Engine& r, std::string_view runmode, Handlers& h,
                          middleware::MchLookup getMch);

class HttpGateway {
 public:
  HttpGateway(Operations ops, middleware::MchLookup getMch)
      : handlers_(std::move(ops)), getMch_(std::move(getMch)) {}

  // Sets up the router and serves on all addresses (or
  // $SHARESRV_HTTP_LISTEN_ADDR) at `port` until Shutdown: returns
  // web::ErrServerClosed then, or the error that stopped it (a port in use).
  errors::Error RunHttp(int port, std::string_view runmode = "debug", web::ServerOptions opts = {});

  // Stops listening and waits for the open requests up to `bound`; an
  // error when some were still running. No error before RunHttp.
  errors::Error Shutdown(std::chrono::milliseconds bound);

  // The bound port once listening (0 before).
  int Port() const;

 private:
  Handlers handlers_;
  middleware::MchLookup getMch_;
  web::Engine engine_;
  sync::SharedSlot<web::Server> srv_;
};

}  // namespace sharesrv::share
