#include "api/json_bind.h"

#include <limits>
#include <utility>
#include <vector>

#include "pkg/json/value.h"

namespace sharesrv::api {
namespace {

using json::Value;

std::string_view TypeName(const BindTarget& t) {
  switch (t.member.index()) {
    case 0:
      return "string";
    case 1:
      return "int32";
    default:
      return "int64";
  }
}

errors::Error Mismatch(const Value& v, const BindTarget& t) {
  return json::FieldTypeError(v, t.key, TypeName(t));
}

// Assigns one value to its member, or says why it does not fit.
errors::Error Assign(const Value& v, const BindTarget& t) {
  if (v.IsNull()) return {};  // null leaves the member as it was
  if (auto* s = std::get_if<std::string*>(&t.member)) {
    if (v.kind != Value::Kind::kString) return Mismatch(v, t);
    **s = v.text;
    return {};
  }
  if (v.kind != Value::Kind::kNumber) return Mismatch(v, t);
  int64_t n = 0;
  bool fits = json::LiteralToInt64(v.text, n);
  if (auto* i32 = std::get_if<int32_t*>(&t.member)) {
    fits = fits && n >= std::numeric_limits<int32_t>::min() &&
           n <= std::numeric_limits<int32_t>::max();
    if (!fits) return Mismatch(v, t);
    **i32 = static_cast<int32_t>(n);
    return {};
  }
  if (!fits) return Mismatch(v, t);
  *std::get<int64_t*>(t.member) = n;
  return {};
}

}  // namespace

errors::Error BindObject(std::string_view body, std::span<const BindTarget> targets) {
  // The whole text is read first, so malformed JSON changes nothing.
  auto [root, err] = json::Parse(body);
  if (err) return err;
  if (root.IsNull()) return {};
  if (root.kind != Value::Kind::kObject) return json::ValueTypeError(root, "record");
  std::vector<std::string_view> names;
  names.reserve(targets.size());
  for (const auto& t : targets) names.push_back(t.key);
  errors::Error first;
  for (const auto& m : root.members) {
    int idx = json::MatchKey(names, m.key);
    if (idx < 0) continue;  // unknown keys are ignored
    if (auto e = Assign(m.value, targets[idx]); e && !first) first = e;
  }
  return first;
}

}  // namespace sharesrv::api
