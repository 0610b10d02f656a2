/*
 * Checks the API document at two levels. The first tests call ReadDoc directly, parse the filled
 * template and look at routes, headers and reply definitions, then at the defaults and at the
 * cases that fall back to the unfilled template. The last one registers the document and sends
 * requests through a web engine in memory, without a socket. Tests that need other field values
 * edit a copy of SwaggerInfo, because the default checks rely on the global being unchanged.
 */
#include "docs/srv/docs/docs.h"

#include <gtest/gtest.h>

#include "pkg/json/value.h"
#include "pkg/swaggerui/swaggerui.h"
#include "pkg/web/engine.h"

namespace sharesrv::docs {
namespace {

// Linear search for an object member; the first of duplicate keys wins and a missing key gives
// null. The pointer refers into v, so v must outlive it.
const json::Value* Get(const json::Value& v, std::string_view key) {
  for (const auto& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Fills the real template with values that differ from the defaults, so that a match shows the
// substitution took place, then walks the parsed tree route by route.
TEST(Docs, FilledDocumentDescribesTheFourRoutes) {
  swaggerInfo info = SwaggerInfo;
  info.Host = "10.0.0.7:9091";
  info.Version = "1.2.3";
  info.Schemes = {"http"};
  // Holds a real line feed. ReadDoc writes it as an escape and the parser turns it back, so the
  // check on "description" below expects this same text.
  info.Description = "第一行\n第二行";
  auto [v, err] = json::Parse(ReadDoc(doc, info));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Get(v, "swagger")->text, "2.0");
  EXPECT_EQ(Get(v, "host")->text, "10.0.0.7:9091");
  EXPECT_EQ(Get(v, "basePath")->text, "/share/v2");
  EXPECT_EQ(Get(v, "schemes")->items.at(0).text, "http");
  const auto* infoV = Get(v, "info");
  EXPECT_EQ(Get(*infoV, "title")->text, "Kovrane Share API");
  EXPECT_EQ(Get(*infoV, "version")->text, "1.2.3");
  EXPECT_EQ(Get(*infoV, "description")->text, "第一行\n第二行");

  const auto* paths = Get(v, "paths");
  ASSERT_NE(paths, nullptr);
  // The methods are in lower case because they are looked up as keys of the path object.
  struct Want {
    std::string path, method;
  } wants[] = {{"/share", "post"}, {"/report", "post"}, {"/fission", "post"}, {"/limit", "get"}};
  // With exactly four members and each wanted path found below, no further route can be in the
  // document.
  EXPECT_EQ(paths->members.size(), 4u);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    const auto* p = Get(*paths, w.path);
    ASSERT_NE(p, nullptr);
    // One method per path; a second operation on any route has to be added here as well.
    ASSERT_EQ(p->members.size(), 1u);
    const auto* op = Get(*p, w.method);
    ASSERT_NE(op, nullptr);
    std::vector<std::string> headers;
    // Collects header parameters in document order and passes over the body and query ones, which
    // differ between routes.
    for (const auto& prm : Get(*op, "parameters")->items) {
      if (Get(prm, "in")->text == "header") headers.push_back(Get(prm, "name")->text);
    }
    // The comparison is sensitive to order, so reordering the headers in the template fails here
    // too.
    EXPECT_EQ(headers, (std::vector<std::string>{"X-MCH-ID", "X-OPENID", "X-REQ-ID"}));
    // Every reference points at a definition.
    const auto* ref = Get(*Get(*Get(*Get(*op, "responses"), "200"), "schema"), "$ref");
    // This follows the schema of the 200 reply. Cutting the prefix turns
    // "#/definitions/api.ResponseLimit" into "api.ResponseLimit", the key looked up under
    // "definitions".
    ASSERT_NE(ref, nullptr);
    EXPECT_NE(Get(*Get(v, "definitions"), ref->text.substr(std::string("#/definitions/").size())),
              nullptr);
  }
}

// Pins the initial field values first, then the ways a template is filled or refused.
TEST(Docs, DefaultsAndFailures) {
  EXPECT_EQ(SwaggerInfo.Version, "0.1");
  EXPECT_EQ(SwaggerInfo.BasePath, "/share/v2");
  EXPECT_EQ(SwaggerInfo.Title, "Kovrane Share API");
  EXPECT_EQ(SwaggerInfo.Description, "Kovrane分享服务");
  EXPECT_TRUE(SwaggerInfo.Schemes.empty());
  // The unfilled template is no JSON, because its marshal action stands outside quotes. A clean
  // parse therefore shows that the default record was really filled in and that ReadDoc did not
  // fall back.
  EXPECT_FALSE(json::Parse(ReadDoc()).second);

  swaggerInfo info = SwaggerInfo;
  // An unknown field name gives the template back unchanged, braces included.
  EXPECT_EQ(ReadDoc(R"({"a":"{{.Nope}}"})", info), R"({"a":"{{.Nope}}"})");
  // The same for an action that is never closed.
  EXPECT_EQ(ReadDoc(R"({"a":"{{.Title"})", info), R"({"a":"{{.Title"})");
  // Here the quotes come from marshal and not from the template.
  EXPECT_EQ(ReadDoc(R"({"a":{{ marshal .Title }}})", info), R"({"a":"Kovrane Share API"})");
  info.Title = "say \"hi\"";  // would break the JSON: the template is served as is
  // The action itself is valid; it is the final JSON parse that rejects the filled text.
  EXPECT_EQ(ReadDoc(R"({"a":"{{.Title}}"})", info), R"({"a":"{{.Title}}"})");
}

// Runs the viewer's routes through the engine. The checks up to the skip hold without embedded
// files; those after it need them.
TEST(SwaggerUI, ServesTheEmbeddedTableOnly) {
  // Puts the document into the registry before /swagger/doc.json is asked for.
  Register();
  web::Engine r;
  r.GET("/swagger/*any", swaggerui::Handler());
  // Builds a bare GET request and passes it straight to the engine with a default Peer, so no port
  // or thread is needed.
  auto get = [&](std::string target) {
    web::Request req;
    req.method(boost::beast::http::verb::get);
    req.target(target);
    return r.Handle(std::move(req), web::Peer());
  };
  auto docRes = get("/swagger/doc.json");
  EXPECT_EQ(docRes.result_int(), 200);
  // Compares with a fresh ReadDoc, which holds because SwaggerInfo does not change between the two
  // calls.
  EXPECT_EQ(docRes.body(), ReadDoc());
  EXPECT_EQ(docRes["Content-Type"], "application/json; charset=utf-8");

  auto index = get("/swagger/index.html");
  EXPECT_EQ(index.result_int(), 200);
  // The bare directory serves the same page as index.html, while the path without its final slash
  // redirects.
  EXPECT_EQ(get("/swagger/").body(), index.body());
  EXPECT_EQ(get("/swagger").result_int(), 301);
  // Dot segments, percent-encoded or plain, must get the same 404 as a name that is simply not
  // there; none of them may reach a file outside the table.
  for (auto bad : {"/swagger/%2e%2e/%2e%2e/etc/passwd", "/swagger/../docs.h", "/swagger/nope.js"}) {
    auto res = get(bad);
    EXPECT_EQ(res.result_int(), 404) << bad;
    EXPECT_EQ(res.body(), "404 page not found") << bad;
  }
  // Ends the test here as skipped in a build without the viewer files, after the checks that do
  // not depend on them.
  if (swaggerui::EmbeddedAssets().empty()) {
    GTEST_SKIP()
        << "Swagger UI files not embedded in this build (scripts/install-deps fetches them)";
  }
  EXPECT_NE(index.body().find("swagger-ui-bundle.js"), std::string::npos);
  // Requests each embedded file by its table name. Only the size is compared with the table, and
  // an empty entry counts as a failure.
  for (const auto& a : swaggerui::EmbeddedAssets()) {
    auto res = get("/swagger/" + std::string(a.name));
    EXPECT_EQ(res.result_int(), 200) << a.name;
    EXPECT_EQ(res.body().size(), a.data.size()) << a.name;
    EXPECT_FALSE(a.data.empty()) << a.name;
  }
  EXPECT_EQ(get("/swagger/swagger-ui.css")["Content-Type"], "text/css; charset=utf-8");
  EXPECT_EQ(get("/swagger/favicon-16x16.png")["Content-Type"], "image/png");
  // The address is relative, so a page at /swagger/index.html loads /swagger/doc.json, the route
  // checked at the top of this test.
  EXPECT_NE(get("/swagger/swagger-initializer.js").body().find("url: \"doc.json\""),
            std::string::npos);
}

}  // namespace
}  // namespace sharesrv::docs
