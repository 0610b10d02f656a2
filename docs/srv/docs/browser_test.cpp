// The document viewer in a real browser: headless Chromium loads the
// embedded Swagger UI from a server on 127.0.0.1 and renders the four
// operations of the document. Every other destination is refused inside
// the browser (proxy to a closed loopback port, no name resolution).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "docs/srv/docs/docs.h"
#include "pkg/swaggerui/swaggerui.h"
#include "pkg/web/server.h"
#include "testing/harness/process.h"

namespace sharesrv::docs {
namespace {

using namespace std::chrono_literals;

TEST(Browser, SwaggerUIShowsTheFourOperations) {
  std::string chromium = testkit::FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium not installed (scripts/install-deps adds it)";
  if (swaggerui::EmbeddedAssets().empty())
    GTEST_SKIP() << "Swagger UI files not embedded in this build";

  Register();
  setenv(web::kListenAddrEnv, "127.0.0.1", 1);
  web::Engine r;
  r.GET("/swagger/*any", swaggerui::Handler());
  web::Server srv(r, {});
  ASSERT_FALSE(srv.Listen());
  std::thread t([&] { (void)srv.Serve(); });

  std::string dir = testkit::MakeTempDir("chromium");
  std::string out = dir + "/dom.html";
  {
    testkit::ChildProcess browser;
    ASSERT_TRUE(browser.Start(
        {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--disable-default-apps", "--disable-extensions",
         "--proxy-server=http://127.0.0.1:9",
         "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
         "--user-data-dir=" + dir + "/profile", "--virtual-time-budget=15000", "--dump-dom",
         "http://127.0.0.1:" + std::to_string(srv.Port()) + "/swagger/index.html"},
        out));
    for (int i = 0; i < 600 && browser.Running(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(browser.Running()) << "chromium did not finish within 60 s";
  }
  std::string dom = testkit::ReadFile(out);
  for (const std::string path : {"/share", "/report", "/fission", "/limit"}) {
    EXPECT_NE(dom.find("data-path=\"" + path + "\""), std::string::npos) << path << "\n"
                                                                         << dom.substr(0, 2000);
  }
  EXPECT_NE(dom.find("Kovrane Share API"), std::string::npos);

  (void)srv.Shutdown(2s);
  t.join();
  testkit::RemoveTree(dir);
}

}  // namespace
}  // namespace sharesrv::docs
