/*
 * Checks that each debug route answers with its status and a telling piece of text, and that
 * middleware added afterwards stays out of them.
 */
#include "pkg/web/pprof.h"

#include <gtest/gtest.h>

namespace sharesrv::web {
namespace {

TEST(Pprof, TheProfilingRoutes) {
  Engine r;
  // Must come before Use: the header set below then appears only on unmatched paths, which run the
  // engine's middleware.
  AddPprofRoutes(r);
  r.Use([](Context& c) {
    c.SetHeader("X-Mw", "1");
    c.Next();
  });
  struct Case {
    std::string target;
    int status;
    std::string contains;
    bool middleware;
  } cases[] = {
      {"/debug/pprof/", 200, "cmdline", false},
      {"/debug/pprof/heap", 200, "in_use ", false},
      {"/debug/pprof/allocs", 200, "VmRSS", false},
      {"/debug/pprof/cmdline", 200, "pkg_web_test", false},
      {"/debug/pprof/profile", 501, "not implemented", false},
      {"/debug/pprof/symbol", 501, "not implemented", false},
      {"/debug/pprof/trace", 501, "not implemented", false},
      {"/debug/pprof/waits", 200, "\nmysql ", false},
      {"/debug/pprof/goroutine", 404, "404 page not found", true},
      {"/debug/pprof/heap/x", 404, "404 page not found", true},
      {"/debug/pprof", 301, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Request req;
    req.method(boost::beast::http::verb::get);
    req.target(tc.target);
    auto res = r.Handle(std::move(req), Peer());
    EXPECT_EQ(res.result_int(), tc.status);
    // An empty `contains` is found in any body, so the redirect case checks only its status and
    // the absence of middleware.
    EXPECT_NE(res.body().find(tc.contains), std::string::npos) << res.body();
    EXPECT_EQ(res["X-Mw"] == "1", tc.middleware);
  }
}

}  // namespace
}  // namespace sharesrv::web
