#pragma once
// How errors of the settings and protocol readers name a JSON value's kind:
// never by its value, which may be a secret.

#include <string_view>

#include "pkg/json/value.h"

namespace sarnic {

inline std::string_view JSONKind(const sharesrv::json::Value& v) {
  using K = sharesrv::json::Value::Kind;
  switch (v.kind) {
    case K::kNull:
      return "null";
    case K::kBool:
      return "flag";
    case K::kNumber:
      return "number";
    case K::kString:
      return "text";
    case K::kArray:
      return "list";
    case K::kObject:
      return "object";
  }
  return "value";
}

}  // namespace sarnic
