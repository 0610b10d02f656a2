/*
 * Holds the decoders for bool and string, which leave the target untouched on null or a wrong
 * kind, the mismatch error shared with the template decoders, and the parser for integer map keys.
 */
#include "pkg/json/bind.h"

#include <charconv>

namespace sharesrv::json {

errors::Error TypeError(const Value& v, std::string_view type) {
  return errors::Errorf("json: cannot unmarshal {} into {}", v.Describe(), type);
}

errors::Error Decode(const Value& v, bool& out) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::kBool) return TypeError(v, "bool");
  out = v.boolean;
  return {};
}

errors::Error Decode(const Value& v, std::string& out) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::kString) return TypeError(v, "string");
  out = v.text;
  return {};
}

namespace detail {

bool ParseIntKey(std::string_view key, int64_t lo, int64_t hi, int64_t& out) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // For an int8 key the limit is -(-128 + 1) + 1 = 128; adding 1 before negating avoids overflow
  // at the smallest int64.
  if (negative) {
    // -lo fits in uint64 for every signed lower bound.
    if (magnitude > static_cast<uint64_t>(-(lo + 1)) + 1) return false;
    // A magnitude of 2^63 has no int64 form, so one is taken off before the cast and again after
    // negating.
    out = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  } else {
    if (magnitude > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

}  // namespace detail
}  // namespace sharesrv::json
