/*
 * Keeps a locked table of named document readers and serves a Swagger UI viewer over it. A
 * request's path tail is matched first against the index page, the document and the initializer
 * script, and then against the embedded assets. The page's scripts load in the browser and fetch
 * doc.json, which comes back to the same handler and runs the reader registered as "swagger".
 */
#include "pkg/swaggerui/swaggerui.h"

#include <map>
#include <mutex>

namespace sharesrv::swaggerui {

namespace {

std::mutex mu;
// The map is never destroyed, so it stays usable during process exit. The transparent comparator
// lets find take a string_view without building a string.
std::map<std::string, std::function<std::string()>, std::less<>>& Readers() {  // guarded by mu
  static auto* m = new std::map<std::string, std::function<std::string()>, std::less<>>();
  return *m;
}

// The links are relative, so they resolve under whatever prefix the page was served from and
// return to this handler.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css" />
  <link rel="stylesheet" type="text/css" href="index.css" />
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32" />
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16" />
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script src="./swagger-initializer.js" charset="UTF-8"></script>
</body>
</html>
)";

constexpr std::string_view kMissing = R"(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Swagger UI</title></head>
<body><p>The Swagger UI pages were not embedded in this build (run scripts/install-deps and rebuild).
The document is at <a href="doc.json">doc.json</a>.</p></body></html>
)";

// A null validatorUrl keeps the browser from sending the document to an outside validator.
constexpr std::string_view kInitializer = R"(window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    validatorUrl: null,
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
)";

}  // namespace

void Register(std::string name, std::function<std::string()> read_doc) {
  std::lock_guard lock(mu);
  Readers()[std::move(name)] = std::move(read_doc);
}

std::optional<std::string> ReadDoc(std::string_view name) {
  // The reader is copied out and called after the lock is released, so a slow one blocks nobody
  // and one that calls Register or ReadDoc does not deadlock.
  std::function<std::string()> f;
  {
    std::lock_guard lock(mu);
    auto it = Readers().find(name);
    if (it == Readers().end()) return std::nullopt;
    f = it->second;
  }
  return f();
}

web::HandlerFunc Handler() {
  return [](web::Context& c) {
    std::string_view any = c.Param("any");
    if (any == "/" || any == "/index.html") {
      c.Data(200, "text/html; charset=utf-8", EmbeddedAssets().empty() ? kMissing : kIndex);
      return;
    }
    if (any == "/doc.json") {
      auto doc = ReadDoc("swagger");
      if (!doc) return c.String(500, "no API document registered");
      c.JSON(200, *doc);
      return;
    }
    // Must come before the asset loop, or an embedded file of the same name would be served
    // instead of this one.
    if (any == "/swagger-initializer.js" && !EmbeddedAssets().empty()) {
      c.Data(200, "application/javascript; charset=utf-8", kInitializer);
      return;
    }
    for (const Asset& a : EmbeddedAssets()) {
      // The parameter keeps its leading slash: "/swagger-ui.css" has 15 characters, the asset name
      // 14. The size check also ensures substr(1) is in range.
      if (any.size() == a.name.size() + 1 && any.substr(1) == a.name) {
        std::string type(a.content_type);
        if (!type.starts_with("image/")) type += "; charset=utf-8";
        c.Data(200, type, a.data);
        return;
      }
    }
    c.String(404, "404 page not found");
  };
}

}  // namespace sharesrv::swaggerui
