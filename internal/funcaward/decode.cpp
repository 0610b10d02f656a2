#include <fmt/format.h>

#include <limits>

#include "internal/funcaward/funcaward.h"
#include "libs/utils/strconv.h"
#include "pkg/json/value.h"

namespace sharesrv::funcaward {
namespace {

// A prop id from its decimal key; text that is not a number, or a number a
// prop id cannot hold, is prop 0 (never wrapped onto another prop).
int32_t PropID(std::string_view key) {
  int64_t n = libs::utils::Atoi64(key);
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(n);
}

// A count: an integer, or null (0). Anything else is 0 and an error, as the
// standard reader stores a mismatched map value as zero and reports it.
int64_t Count(const json::Value& v, errors::Error& err) {
  if (v.IsNull()) return 0;
  int64_t n = 0;
  if (v.kind == json::Value::Kind::kNumber && json::LiteralToInt64(v.text, n)) return n;
  if (!err) {
    err = errors::New(fmt::format("json: cannot unmarshal {} into an award count", v.Describe()));
  }
  return 0;
}

std::map<int32_t, int64_t> Props(const json::Value& obj, errors::Error& err) {
  std::map<int32_t, int64_t> out;
  for (const auto& m : obj.members) out[PropID(m.key)] = Count(m.value, err);
  return out;
}

errors::Error NotObject(const json::Value& v) {
  return errors::New(fmt::format("json: cannot unmarshal {} into an award map", v.Describe()));
}

}  // namespace

Decoded DecodeAwards(std::string_view text, int64_t awards_type) {
  Decoded d;
  auto [v, err] = json::Parse(text);
  if (err) {
    d.err = err;
    return d;
  }
  if (v.IsNull()) return d;
  if (v.kind != json::Value::Kind::kObject) {
    d.err = NotObject(v);
    return d;
  }
  if (awards_type == 1) {
    for (const auto& m : v.members) {
      auto& props = d.by_num[libs::utils::Atoi64(m.key)];
      props.clear();
      if (m.value.IsNull()) continue;
      if (m.value.kind != json::Value::Kind::kObject) {
        if (!d.err) d.err = NotObject(m.value);
        continue;
      }
      props = Props(m.value, d.err);
    }
  } else {
    d.awards = Props(v, d.err);
  }
  return d;
}

}  // namespace sharesrv::funcaward
