#pragma once
// The service's API document (Swagger 2.0) for the debug-mode viewer:
// the template `doc` filled from `SwaggerInfo` by ReadDoc, registered with
// the document registry under "swagger" by Register().
//
// SwaggerInfo is set at start-up (Host, Version) before the HTTP server
// starts and only read afterwards.
//
//   docs::SwaggerInfo.Host = ip + ":" + std::to_string(port);
//   docs::Register();

#include <string>
#include <string_view>
#include <vector>

namespace sharesrv::docs {

struct swaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};

// Version "0.1", Host "localhost:9091", BasePath "/share/v2", no schemes,
// Title "Kovrane Share API", Description "Kovrane分享服务".
extern swaggerInfo SwaggerInfo;

// The document template: JSON with the actions {{.Version}}, {{.Host}},
// {{.BasePath}}, {{.Title}}, {{.Description}} and {{ marshal .Schemes }}.
extern const std::string_view doc;

// The template filled from a copy of SwaggerInfo whose Description has each
// line feed written as backslash and n. When the template does not parse
// or execute, or the result is no JSON, the unfilled template.
std::string ReadDoc();
// The same over any template and record (for tests).
std::string ReadDoc(std::string_view tmpl, swaggerInfo info);

// Registers ReadDoc as "swagger" with the document registry.
void Register();

}  // namespace sharesrv::docs
