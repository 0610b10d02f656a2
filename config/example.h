#pragma once
// The example configuration document, config/server.example.yaml, as it was
// at build time: every key of server.yaml with a sensible value. The local
// stack derives its document from it; its test checks it against the
// decoder's key tables.

#include <string_view>

namespace sharesrv::config {

std::string_view ExampleYaml();

}  // namespace sharesrv::config
