#pragma once
// Decoding a parsed JSON value into typed records with the standard-
// compatible rules of the rule documents:
// - object keys select a field by exact name first, else by a name equal
//   under ASCII case folding; unknown keys are ignored; a repeated key is
//   decoded again (the last one wins);
// - null leaves a field as it was;
// - a value of the wrong kind, a fraction or exponent for an integer, or a
//   number outside the field's type fails the whole document;
// - object keys of integer maps are decimal texts (an optional sign, then
//   digits) within the key type.
//
//   struct Range { int32_t Min = 0, Max = 0; };
//   constexpr json::FieldSpec<Range> kRangeFields[] = {
//       {"min", &json::DecodeMember<&Range::Min>},
//       {"max", &json::DecodeMember<&Range::Max>}};
//   errors::Error Decode(const json::Value& v, Range& r) {   // found by ADL
//     return json::DecodeObject(v, "Range", kRangeFields, r);
//   }
//
// Errors name the field path and what was met: `"level_fission": "3":
// "max": json: cannot unmarshal string into int32`.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/json/value.h"

namespace sharesrv::json {

// "json: cannot unmarshal <what was met> into <type>".
errors::Error TypeError(const Value& v, std::string_view type);

errors::Error Decode(const Value& v, bool& out);
errors::Error Decode(const Value& v, std::string& out);

namespace detail {
template <typename T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  return "integer";
}

// A map key as a base-10 integer: optional sign, digits, within the type.
bool ParseIntKey(std::string_view key, int64_t lo, int64_t hi, int64_t& out);
}  // namespace detail

template <typename T>
requires(std::integral<T> && !std::same_as<T, bool>) errors::Error Decode(const Value& v, T& out) {
  if (v.IsNull()) return {};
  if (v.kind == Value::Kind::kNumber) {
    if constexpr (std::is_signed_v<T>) {
      int64_t n = 0;
      if (LiteralToInt64(v.text, n) && n >= std::numeric_limits<T>::min() &&
          n <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n);
        return {};
      }
    } else {
      uint64_t n = 0;
      if (LiteralToUint64(v.text, n) && n <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n);
        return {};
      }
    }
  }
  return TypeError(v, detail::IntName<T>());
}

template <typename T>
errors::Error Decode(const Value& v, std::vector<T>& out);
template <typename K, typename V, typename C>
errors::Error Decode(const Value& v, std::map<K, V, C>& out);
template <typename T>
errors::Error Decode(const Value& v, std::optional<T>& out);

// A list replaces the field's elements.
template <typename T>
errors::Error Decode(const Value& v, std::vector<T>& out) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::kArray) return TypeError(v, "a list");
  std::vector<T> list(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (auto err = Decode(v.items[i], list[i])) return errors::Wrapf(err, "[{}]", i);
  }
  out = std::move(list);
  return {};
}

// An object's entries are added to the map, a present key replaced.
template <typename K, typename V, typename C>
errors::Error Decode(const Value& v, std::map<K, V, C>& out) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::kObject) return TypeError(v, "a map");
  for (const auto& m : v.members) {
    K key{};
    if constexpr (std::is_same_v<K, std::string>) {
      key = m.key;
    } else {
      static_assert(std::is_integral_v<K> && std::is_signed_v<K>, "map keys: text or signed");
      int64_t n = 0;
      if (!detail::ParseIntKey(m.key, std::numeric_limits<K>::min(), std::numeric_limits<K>::max(),
                               n)) {
        return errors::Errorf("json: cannot unmarshal number {} into a map key of type {}", m.key,
                              detail::IntName<K>());
      }
      key = static_cast<K>(n);
    }
    V value{};
    if (auto it = out.find(key); it != out.end()) value = it->second;
    if (auto err = Decode(m.value, value)) return errors::Wrapf(err, "\"{}\"", m.key);
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return {};
}

// An optional record is made when the value is not null.
template <typename T>
errors::Error Decode(const Value& v, std::optional<T>& out) {
  if (v.IsNull()) return {};
  T value = out.value_or(T{});
  if (auto err = Decode(v, value)) return err;
  out = std::move(value);
  return {};
}

// One field of a record: its JSON key and how to decode into it.
template <typename S>
struct FieldSpec {
  std::string_view key;
  errors::Error (*decode)(const Value&, S&);
};

namespace detail {
template <typename M>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T S::*> {
  using Struct = S;
};
}  // namespace detail

// The decoder of one data member, for a FieldSpec table.
template <auto Member>
errors::Error DecodeMember(const Value& v, typename detail::MemberOf<decltype(Member)>::Struct& s) {
  return Decode(v, s.*Member);
}

// The index of the field a key selects (exact, else case-folded), or -1.
template <typename S>
int MatchField(std::span<const FieldSpec<S>> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (EqualFoldASCII(fields[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

// Decodes an object into a record field by field; null decodes nothing.
template <typename S>
errors::Error DecodeObject(const Value& v, std::string_view type_name,
                           std::span<const FieldSpec<S>> fields, S& out) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::kObject) return TypeError(v, type_name);
  for (const auto& m : v.members) {
    int idx = MatchField(fields, m.key);
    if (idx < 0) continue;
    if (auto err = fields[idx].decode(m.value, out)) {
      return errors::Wrapf(err, "\"{}\"", fields[idx].key);
    }
  }
  return {};
}

}  // namespace sharesrv::json
