#pragma once
// Fills records from generic values (value.h) by field tag.
//
// A record type describes its fields once, in a static table found by
// argument-dependent lookup:
//
//   struct EntityLog { std::string File; std::string Level; };
//   std::span<const sarnic::Field<EntityLog>> SarnicFields(const EntityLog*);
//   // in the .cpp:
//   constexpr sarnic::Field<EntityLog> kLogFields[] = {
//       sarnic::Bind<&EntityLog::File>("File", {{"yaml", "file"}}),
//       sarnic::Bind<&EntityLog::Level>("Level", {{"yaml", "level"}})};
//   std::span<const sarnic::Field<EntityLog>> SarnicFields(const EntityLog*) { return kLogFields; }
//
// A field takes the map entry whose key equals its key under the chosen tag
// name (the field name when it has no such tag; a tag "-" skips the field);
// when no key is equal, the first key equal but for ASCII letter case. Map
// entries without a field are ignored; fields without an entry, or with a
// null entry, keep their values. Texts fill texts, integers integer fields,
// numbers floating fields, flags flags, lists lists, maps records; a
// std::shared_ptr to a record is made when its entry holds a map. Any other
// pairing is an error naming the field path and both kinds, never the value;
// all errors of one decoding come back together.

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/errors/error.h"
#include "libs/sarnic/value.h"

namespace sarnic {

struct Tag {
  std::string_view name;  // e.g. "yaml"
  std::string_view key;   // e.g. "rpc_port"; options after a comma are ignored
};

// Collects the errors of one decoding.
class DecodeErrors {
 public:
  void Add(const std::string& path, std::string_view want, const Value& got);
  void AddOutOfRange(const std::string& path, std::string_view want, const Value& got);
  bool empty() const { return texts_.empty(); }
  // One error listing every problem, or no error.
  errors::Error Result() const;

 private:
  std::vector<std::string> texts_;
};

struct DecodeContext {
  std::string_view tag_name;
  DecodeErrors* errors;
};

template <typename R>
struct Field {
  std::string_view name;
  std::array<Tag, 3> tags{};
  void (*decode)(R&, const Value&, const std::string&, const DecodeContext&) = nullptr;

  // The key this field takes under `tag_name`; empty when it is skipped.
  std::string_view KeyFor(std::string_view tag_name) const {
    for (const auto& t : tags) {
      if (!t.name.empty() && t.name == tag_name) {
        std::string_view key = t.key.substr(0, t.key.find(','));
        if (key == "-") return {};
        return key.empty() ? name : key;
      }
    }
    return name;
  }
};

template <typename R>
concept Record = requires(const R* r) {
  { SarnicFields(r) } -> std::convertible_to<std::span<const Field<R>>>;
};

// The entry of `map` (a kMap value) selected for `key`, or null.
const Value* FindEntry(const Value& map, std::string_view key);

namespace detail {

void DecodeScalar(std::string& out, const Value& v, const std::string& path,
                  const DecodeContext& c);
void DecodeScalar(bool& out, const Value& v, const std::string& path, const DecodeContext& c);
void DecodeScalar(double& out, const Value& v, const std::string& path, const DecodeContext& c);
// Integers of any width: the value must be integral and fit [lo, hi].
bool DecodeInteger(int64_t& out, int64_t lo, int64_t hi, const Value& v, const std::string& path,
                   const DecodeContext& c);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <typename T>
void DecodeAny(T& out, const Value& v, const std::string& path, const DecodeContext& c);

template <Record R>
void DecodeRecord(R& out, const Value& v, const std::string& path, const DecodeContext& c) {
  if (v.kind != Value::Kind::kMap) {
    c.errors->Add(path, "map", v);
    return;
  }
  for (const Field<R>& f : SarnicFields(static_cast<const R*>(nullptr))) {
    std::string_view key = f.KeyFor(c.tag_name);
    if (key.empty()) continue;
    const Value* entry = FindEntry(v, key);
    if (entry == nullptr || entry->kind == Value::Kind::kNull) continue;
    std::string sub = path.empty() ? std::string(f.name) : path + "." + std::string(f.name);
    f.decode(out, *entry, sub, c);
  }
}

template <typename T>
void DecodeAny(T& out, const Value& v, const std::string& path, const DecodeContext& c) {
  if (v.kind == Value::Kind::kNull) return;
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                std::is_floating_point_v<T>) {
    if constexpr (std::is_floating_point_v<T>) {
      double d = out;
      DecodeScalar(d, v, path, c);
      out = static_cast<T>(d);
    } else {
      DecodeScalar(out, v, path, c);
    }
  } else if constexpr (std::is_integral_v<T>) {
    int64_t i = 0;
    if (DecodeInteger(i, static_cast<int64_t>(std::numeric_limits<T>::min()),
                      static_cast<int64_t>(std::numeric_limits<T>::max()), v, path, c)) {
      out = static_cast<T>(i);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != Value::Kind::kList) {
      c.errors->Add(path, "list", v);
      return;
    }
    T items(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      DecodeAny(items[i], v.items[i], path + "[" + std::to_string(i) + "]", c);
    }
    out = std::move(items);
  } else if constexpr (IsShared<T>::value) {
    using E = std::remove_const_t<typename T::element_type>;
    if (v.kind != Value::Kind::kMap) {
      c.errors->Add(path, "map", v);
      return;
    }
    auto made = out ? std::make_shared<E>(*out) : std::make_shared<E>();
    DecodeRecord(*made, v, path, c);
    out = std::move(made);
  } else {
    static_assert(Record<T>, "field type cannot be decoded");
    DecodeRecord(out, v, path, c);
  }
}

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Class = R;
};
template <auto M>
using ClassOf = typename MemberOf<decltype(M)>::Class;

template <auto M>
void DecodeMember(ClassOf<M>& rec, const Value& v, const std::string& path,
                  const DecodeContext& c) {
  DecodeAny(rec.*M, v, path, c);
}

}  // namespace detail

// One row of a record's field table.
template <auto M>
constexpr Field<detail::ClassOf<M>> Bind(std::string_view name,
                                         std::initializer_list<Tag> tags = {}) {
  Field<detail::ClassOf<M>> f{name, {}, &detail::DecodeMember<M>};
  size_t i = 0;
  for (const Tag& t : tags) {
    if (i < f.tags.size()) f.tags[i++] = t;
  }
  return f;
}

// Fills `out` from `v` (a map) with the keys of tag `tag_name`.
template <Record R>
errors::Error Decode(const Value& v, std::string_view tag_name, R& out) {
  DecodeErrors errs;
  DecodeContext c{tag_name, &errs};
  detail::DecodeRecord(out, v, "", c);
  return errs.Result();
}

}  // namespace sarnic
