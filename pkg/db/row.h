#pragma once
// Result rows. A column holds NULL or one typed value: a signed or unsigned
// integer, a double, text (also binary data) or a date and time. The
// accessors convert where Go-style scanning would and give nothing for NULL;
// Scan converts strictly and reports what does not fit.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/db/value.h"

namespace sharesrv::db {

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One column value of a row.
struct Field {
  // Null, Int, Uint, Double, Text (also bytes, decimals, times read as text)
  // or Time (date and time columns of a pool with parseTime).
  std::variant<std::monostate, int64_t, uint64_t, double, std::string, TimePoint> value;
  // For Time values, the server's text form ("2024-03-05 14:07:09").
  std::string time_text;
};

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Field> fields)
      : columns_(std::move(columns)), fields_(std::move(fields)) {}

  size_t Size() const { return fields_.size(); }
  // Column names in result order.
  const std::vector<std::string>& Columns() const;
  // Index of a column by name (the first of equal names), or -1.
  int Index(std::string_view name) const;

  bool IsNull(size_t i) const;
  bool IsNull(std::string_view name) const;

  // Text of the value: integers and doubles in decimal, times in their text
  // form. Nothing for NULL or a missing column.
  std::optional<std::string> Text(size_t i) const;
  std::optional<std::string> Text(std::string_view name) const;
  // Integer value; text must be a decimal integer, doubles must be whole.
  // Nothing for NULL, a missing column or a value that does not convert.
  std::optional<int64_t> Int(size_t i) const;
  std::optional<int64_t> Int(std::string_view name) const;
  std::optional<double> Double(size_t i) const;
  std::optional<double> Double(std::string_view name) const;
  // Date and time value (UTC). Nothing for NULL or a non-time column.
  std::optional<TimePoint> Time(size_t i) const;
  std::optional<TimePoint> Time(std::string_view name) const;

  const Field* field(size_t i) const { return i < fields_.size() ? &fields_[i] : nullptr; }

  // Reads the columns in order into the destinations, one per column:
  // std::string, integers, double, float, bool, TimePoint, or std::optional
  // of these (which take NULL). NULL into a plain destination, a value that
  // does not convert or a count mismatch is an error.
  template <typename... T>
  errors::Error Scan(T&... dest) const {
    if (sizeof...(T) != fields_.size()) return ScanCountError(sizeof...(T));
    size_t i = 0;
    errors::Error err;
    ((err ? void() : void(err = ScanOne(i++, dest))), ...);
    return err;
  }

 private:
  static errors::Error ScanCountError(size_t n, size_t have);
  errors::Error ScanCountError(size_t n) const { return ScanCountError(n, fields_.size()); }
  errors::Error ColumnError(size_t i, std::string_view what) const;

  errors::Error ScanInto(size_t i, std::string& out) const;
  errors::Error ScanInto(size_t i, int64_t& out) const;
  errors::Error ScanInto(size_t i, uint64_t& out) const;
  errors::Error ScanInto(size_t i, double& out) const;
  errors::Error ScanInto(size_t i, bool& out) const;
  errors::Error ScanInto(size_t i, TimePoint& out) const;

  template <typename T>
  errors::Error ScanOne(size_t i, T& out) const {
    if constexpr (detail::IsOptional<T>::value) {
      if (IsNull(i)) {
        out.reset();
        return {};
      }
      typename T::value_type v{};
      if (auto err = ScanOne(i, v)) return err;
      out = std::move(v);
      return {};
    } else {
      if (IsNull(i)) return ColumnError(i, "converting NULL is unsupported");
      if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                    std::is_same_v<T, TimePoint> || std::is_same_v<T, double> ||
                    std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
        return ScanInto(i, out);
      } else if constexpr (std::is_floating_point_v<T>) {
        double d = 0;
        if (auto err = ScanInto(i, d)) return err;
        out = static_cast<T>(d);
        return {};
      } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        int64_t v = 0;
        if (auto err = ScanInto(i, v)) return err;
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
          return ColumnError(i, "value out of range");
        }
        out = static_cast<T>(v);
        return {};
      } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        uint64_t v = 0;
        if (auto err = ScanInto(i, v)) return err;
        if (v > std::numeric_limits<T>::max()) return ColumnError(i, "value out of range");
        out = static_cast<T>(v);
        return {};
      } else {
        static_assert(sizeof(T) == 0, "unsupported Scan destination");
      }
    }
  }

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Field> fields_;
};

using Rows = std::vector<Row>;

}  // namespace sharesrv::db
