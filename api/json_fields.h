#pragma once
// Field tables for plain records: one entry per member with its JSON key and
// omission rule, in the order the members are written. The writer and the
// binder read the same table, so keys and order cannot drift apart.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/json_bind.h"
#include "api/json_write.h"
#include "libs/errors/error.h"

namespace sharesrv::api {

template <class R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, int32_t R::*, int64_t R::*> member;
  bool omit_empty = false;  // leave the key out when the value is 0 or empty
};

// A table entry's omission rule: {"key", &R::Member, kOmitEmpty}.
inline constexpr bool kOmitEmpty = true;

// Writes the fields of `rec` into an open object.
template <class R>
void WriteFields(ObjectWriter& w, const R& rec, std::span<const Field<R>> fields) {
  for (const auto& f : fields) {
    std::visit(
        [&](auto m) {
          const auto& v = rec.*m;
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            if (!f.omit_empty || !v.empty()) w.Str(f.key, v);
          } else {
            if (!f.omit_empty || v != 0) w.Int(f.key, v);
          }
        },
        f.member);
  }
}

// Appends `rec` as one JSON object made of its fields.
template <class R>
void AppendRecord(std::string& out, const R& rec, std::span<const Field<R>> fields, JSONForm form) {
  ObjectWriter w(out, form);
  WriteFields(w, rec, fields);
  w.Close();
}

// Binds the JSON `body` into the fields of `rec` (rules in json_bind.h).
template <class R>
errors::Error BindRecord(std::string_view body, R& rec, std::span<const Field<R>> fields) {
  std::vector<BindTarget> targets;
  targets.reserve(fields.size());
  for (const auto& f : fields) {
    std::visit([&](auto m) { targets.push_back({f.key, &(rec.*m)}); }, f.member);
  }
  return BindObject(body, targets);
}

}  // namespace sharesrv::api
