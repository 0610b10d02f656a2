/*
 * Turns parsed settings values into typed fields and gathers the mistakes instead of stopping at
 * the first. The scalar decoders write their output only when the kind fits; otherwise they add a
 * text with the field's path to the shared DecodeErrors and leave the field as it was. Result then
 * joins these texts into one error.
 */
#include "libs/sarnic/unmarshal.h"

#include <fmt/format.h>

#include "pkg/json/value.h"

namespace sarnic {

void DecodeErrors::Add(const std::string& path, std::string_view want, const Value& got) {
  texts_.push_back(fmt::format("field {}: want {}, got {}", path, want, got.KindName()));
}

void DecodeErrors::AddOutOfRange(const std::string& path, std::string_view want, const Value& got) {
  texts_.push_back(fmt::format("field {}: {} out of range for {}", path, got.KindName(), want));
}

// Without entries this is the empty error, meaning success.
errors::Error DecodeErrors::Result() const {
  if (texts_.empty()) return {};
  std::string text = fmt::format("decoding failed, {} error(s): ", texts_.size());
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) text += "; ";
    text += texts_[i];
  }
  return errors::New(std::move(text));
}

// The exact pass runs first: with both "Port" and "port" present, the key "port" finds its own
// entry whatever their order. The pointer refers into the map, so it must not outlive it.
const Value* FindEntry(const Value& map, std::string_view key) {
  for (const auto& [k, v] : map.map) {
    if (k == key) return &v;
  }
  for (const auto& [k, v] : map.map) {
    if (sharesrv::json::EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

namespace detail {

void DecodeScalar(std::string& out, const Value& v, const std::string& path,
                  const DecodeContext& c) {
  if (v.kind != Value::Kind::kString) return c.errors->Add(path, "text", v);
  out = v.text;
}

void DecodeScalar(bool& out, const Value& v, const std::string& path, const DecodeContext& c) {
  if (v.kind != Value::Kind::kBool) return c.errors->Add(path, "flag", v);
  out = v.boolean;
}

void DecodeScalar(double& out, const Value& v, const std::string& path, const DecodeContext& c) {
  // Whole numbers are accepted too; beyond 2^53 they may be rounded.
  if (v.kind == Value::Kind::kInt) {
    out = static_cast<double>(v.integer);
  } else if (v.kind == Value::Kind::kFloat) {
    out = v.number;
  } else {
    c.errors->Add(path, "number", v);
  }
}

bool DecodeInteger(int64_t& out, int64_t lo, int64_t hi, const Value& v, const std::string& path,
                   const DecodeContext& c) {
  int64_t i = 0;
  if (v.kind == Value::Kind::kInt) {
    i = v.integer;
  } else if (v.kind == Value::Kind::kFloat) {
    // A number with nothing after the point fills an integer field; 2^63
    // itself is the first double outside int64.
    double d = v.number;
    // Must precede the cast, which is undefined for NaN, infinities and values outside int64. So
    // 3.0 gives 3, while 3.5 is reported as out of range.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      c.errors->AddOutOfRange(path, "integer", v);
      return false;
    }
    i = static_cast<int64_t>(d);
  } else {
    c.errors->Add(path, "integer", v);
    return false;
  }
  // The caller's limits are inclusive: with 0 and 255, 255 passes and 256 is refused.
  if (i < lo || i > hi) {
    c.errors->AddOutOfRange(path, "integer", v);
    return false;
  }
  out = i;
  return true;
}

}  // namespace detail
}  // namespace sarnic
