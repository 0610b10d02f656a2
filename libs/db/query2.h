#pragma once
// Filling records from rows by column name (Query2). A record type declares
// its column bindings once, as a static member function:
//
//   struct Player {
//     int64_t id = 0;
//     std::string name;
//     bool vip = false;
//     static auto SQLColumns() {
//       return libs::db::Columns(libs::db::Column("id", &Player::id),
//                                libs::db::Column("name", &Player::name),
//                                libs::db::Column("vip", &Player::vip));
//     }
//   };
//   std::vector<Player> players;
//   auto err = database.Query2("SELECT id, name, vip FROM players", &players);
//
// A column converts by the field's kind: signed and unsigned integers read
// the value's decimal text (NULL, unreadable text or a value out of the
// field's range give 0), floating point its number text (else 0), booleans
// are false for NULL and "false" and true for anything else ("0" included),
// text is the value's bytes (NULL is empty), byte lists take the bytes when
// not NULL. Fields of other kinds are left alone.

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/db/row.h"

namespace libs::db {

namespace detail {

// The value's text: NULL as nothing, numbers in decimal, times as text.
std::optional<std::string> RawText(const sharesrv::db::Row& row, size_t i);

template <typename F>
void SetField(F& field, const std::optional<std::string>& raw) {
  if constexpr (std::is_same_v<F, bool>) {
    field = raw.has_value() && *raw != "false";
  } else if constexpr (std::is_integral_v<F>) {
    using Wide = std::conditional_t<std::is_signed_v<F>, int64_t, uint64_t>;
    Wide v = 0;
    field = 0;
    if (!raw) return;
    const char* end = raw->data() + raw->size();
    auto [p, ec] = std::from_chars(raw->data(), end, v);
    if (ec != std::errc() || p != end) return;
    // A value the field cannot hold is unreadable: never wrap it.
    if (v < static_cast<Wide>(std::numeric_limits<F>::min()) ||
        v > static_cast<Wide>(std::numeric_limits<F>::max())) {
      return;
    }
    field = static_cast<F>(v);
  } else if constexpr (std::is_floating_point_v<F>) {
    field = 0;
    if (!raw || raw->empty()) return;
    double v = 0;
    const char* end = raw->data() + raw->size();
    auto [p, ec] = std::from_chars(raw->data(), end, v);
    if (ec == std::errc() && p == end) field = static_cast<F>(v);
  } else if constexpr (std::is_same_v<F, std::string>) {
    field = raw.value_or(std::string());
  } else if constexpr (std::is_same_v<F, std::vector<uint8_t>> ||
                       std::is_same_v<F, std::vector<char>>) {
    if (raw) field.assign(raw->begin(), raw->end());
  }
  // Other kinds are left alone.
}

}  // namespace detail

template <typename R>
struct ColumnBinding {
  std::string_view name;
  std::function<void(R& record, const std::optional<std::string>& raw)> set;
};

// Binds a column name to a member of the record.
template <typename R, typename F>
ColumnBinding<R> Column(std::string_view name, F R::*member) {
  return ColumnBinding<R>{name, [member](R& record, const std::optional<std::string>& raw) {
                            detail::SetField(record.*member, raw);
                          }};
}

template <typename R, typename... B>
std::vector<ColumnBinding<R>> Columns(ColumnBinding<R> first, B... rest) {
  return {first, rest...};
}

template <typename R>
concept Record = requires {
  { R::SQLColumns() } -> std::convertible_to<std::vector<ColumnBinding<R>>>;
};

// Fills one record from a row: every bound column present in the row.
template <Record R>
R FillRecord(const sharesrv::db::Row& row, const std::vector<ColumnBinding<R>>& bindings,
             const std::vector<int>& index) {
  R record{};
  for (size_t b = 0; b < bindings.size(); b++) {
    if (index[b] < 0) continue;
    bindings[b].set(record, detail::RawText(row, static_cast<size_t>(index[b])));
  }
  return record;
}

// The target of Query2. It must be a pointer to a list of records; anything
// else is accepted here and refused when the query runs, with the error that
// names what it is.
class Target {
 public:
  enum class Kind { kRecords, kNotPointer, kNotSlice, kNotStructSlice };

  template <typename R>
  requires Record<R> Target(std::vector<R>* list)  // NOLINT: implicit on purpose
      : kind_(list != nullptr ? Kind::kRecords : Kind::kNotPointer) {
    fill_ = [list](const sharesrv::db::Rows& rows) {
      const auto bindings = R::SQLColumns();
      std::vector<R> out;
      out.reserve(rows.empty() ? 50 : rows.size());
      std::vector<int> index(bindings.size(), -1);
      if (!rows.empty()) {
        for (size_t b = 0; b < bindings.size(); b++)
          index[b] = rows.front().Index(bindings[b].name);
      }
      for (const auto& row : rows) out.push_back(FillRecord(row, bindings, index));
      *list = std::move(out);
    };
  }
  template <typename T>
  requires(!Record<T>) Target(std::vector<T>*) : kind_(Kind::kNotStructSlice) {}  // NOLINT
  template <typename T>
  Target(T*) : kind_(Kind::kNotSlice) {}  // NOLINT
  template <typename T>
  requires(!std::is_pointer_v<std::decay_t<T>>) Target(const T&)
      : kind_(Kind::kNotPointer) {}  // NOLINT

  Kind kind() const { return kind_; }
  // The error for a target that cannot be filled; none for a list of records.
  errors::Error Check() const;
  // Replaces the list with the records of the rows.
  void Fill(const sharesrv::db::Rows& rows) const { fill_(rows); }

 private:
  Kind kind_;
  std::function<void(const sharesrv::db::Rows&)> fill_;
};

}  // namespace libs::db
