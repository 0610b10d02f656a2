#pragma once
// The API-document registry and the document viewer of the debug mode.
//
// A document package registers a reader under a name at start-up
// (Register("swagger", ...)); the viewer route "/swagger/*any" serves the
// Swagger UI pages embedded into the binary at build time, and "doc.json"
// from the reader registered as "swagger". Files are looked up in the
// embedded table only, never on disk.
//
//   swaggerui::Register("swagger", [] { return docs::ReadDoc(); });
//   router.GET("/swagger/*any", swaggerui::Handler());

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/web/context.h"

namespace sharesrv::swaggerui {

// Registers (or replaces) a document reader. Thread-safe.
void Register(std::string name, std::function<std::string()> read_doc);
// The document of a registered reader; none when nothing is registered.
std::optional<std::string> ReadDoc(std::string_view name);

struct Asset {
  std::string_view name;          // "swagger-ui.css"
  std::string_view content_type;  // without parameters: "text/css"
  std::string_view data;
};
// The Swagger UI files embedded at build time; empty when the build had
// none (scripts/install-deps fetches them).
std::span<const Asset> EmbeddedAssets();

// The handler of "/swagger/*any" (reads the parameter "any").
web::HandlerFunc Handler();

}  // namespace sharesrv::swaggerui
