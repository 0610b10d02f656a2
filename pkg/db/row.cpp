/*
 * Converts the variant stored in each field to the type a caller asks for, by two routes. The
 * lenient accessors (Text, Int, Double, Time) start with IsNull, which doubles as their bounds
 * check, and give nullopt for what does not convert. The ScanInto overloads are the strict route:
 * they lean on those accessors, turn a nullopt into an error that names the column, and write the
 * destination only on success. Lookups by name resolve the index first and then take the
 * positional path.
 */
#include "pkg/db/row.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace sharesrv::db {
namespace {

// Static, so the reference Columns() hands out for a row without column names stays valid after
// the call.
const std::vector<std::string>& EmptyColumns() {
  static const std::vector<std::string> empty;
  return empty;
}

// The whole text must be consumed: "12abc" and "1.0" give nothing, as does a number too large for
// T. std::from_chars accepts no leading '+', so one is dropped first; a lone "+" is then empty and
// refused.
template <typename T>
std::optional<T> ParseInteger(std::string_view s) {
  T v{};
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Also needs the whole text consumed. Unlike ParseInteger it drops no '+', so "+1.5" gives
// nothing.
std::optional<double> ParseDouble(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// fmt's "{}" writes the shortest digits that read back as the same double: 3.25 gives "3.25", not
// "3.250000".
std::string FormatDouble(double d) {
  return fmt::format("{}", d);
}

}  // namespace

const std::vector<std::string>& Row::Columns() const {
  return columns_ ? *columns_ : EmptyColumns();
}

// Compares names exactly, case included, with a linear scan on every call; a loop over many rows
// can look the index up once.
int Row::Index(std::string_view name) const {
  const auto& cols = Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// An index past the end counts as NULL. The accessors below rely on this before they touch
// fields_[i].
bool Row::IsNull(size_t i) const {
  return i >= fields_.size() || std::holds_alternative<std::monostate>(fields_[i].value);
}

bool Row::IsNull(std::string_view name) const {
  int i = Index(name);
  return i < 0 || IsNull(static_cast<size_t>(i));
}

std::optional<std::string> Row::Text(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  const Field& f = fields_[i];
  return std::visit(
      [&](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, TimePoint>) {
          // The server's own text is returned rather than a formatted TimePoint, which alone
          // cannot tell a DATE from a DATETIME at midnight.
          return f.time_text;
        } else if constexpr (std::is_same_v<V, double>) {
          return FormatDouble(v);
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          return std::to_string(v);
        } else {
          return std::nullopt;
        }
      },
      f.value);
}

std::optional<int64_t> Row::Int(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<int64_t> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          // Casting a larger value would wrap to a negative number: 18446744073709551615 would
          // become -1.
          if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
          return static_cast<int64_t>(v);
        } else if constexpr (std::is_same_v<V, double>) {
          // The bounds are -2^63, included, and 2^63, excluded, because int64's maximum 2^63-1 has
          // no exact double. Casting a value outside them, or a NaN, is undefined behaviour, so
          // this test must come first.
          if (!std::isfinite(v) || std::trunc(v) != v || v < -9.2233720368547758e18 ||
              v >= 9.2233720368547758e18) {
            return std::nullopt;
          }
          return static_cast<int64_t>(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return ParseInteger<int64_t>(v);
        } else {
          return std::nullopt;
        }
      },
      fields_[i].value);
}

std::optional<double> Row::Double(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          return v;
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          // Integers beyond 2^53 in magnitude may be rounded here.
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return ParseDouble(v);
        } else {
          return std::nullopt;
        }
      },
      fields_[i].value);
}

std::optional<TimePoint> Row::Time(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  if (const auto* t = std::get_if<TimePoint>(&fields_[i].value)) return *t;
  return std::nullopt;
}

std::optional<std::string> Row::Text(std::string_view name) const {
  int i = Index(name);
  return i < 0 ? std::nullopt : Text(static_cast<size_t>(i));
}
std::optional<int64_t> Row::Int(std::string_view name) const {
  int i = Index(name);
  return i < 0 ? std::nullopt : Int(static_cast<size_t>(i));
}
std::optional<double> Row::Double(std::string_view name) const {
  int i = Index(name);
  return i < 0 ? std::nullopt : Double(static_cast<size_t>(i));
}
std::optional<TimePoint> Row::Time(std::string_view name) const {
  int i = Index(name);
  return i < 0 ? std::nullopt : Time(static_cast<size_t>(i));
}

errors::Error Row::ScanCountError(size_t n, size_t have) {
  return errors::Errorf("sql: expected {} destination arguments in Scan, not {}", have, n);
}

// The name stays empty when the row has fewer column names than i, so the error can still be
// built.
errors::Error Row::ColumnError(size_t i, std::string_view what) const {
  const auto& cols = Columns();
  std::string name = i < cols.size() ? cols[i] : std::string();
  return errors::Errorf("sql: Scan error on column index {}, name \"{}\": {}", i, name, what);
}

errors::Error Row::ScanInto(size_t i, std::string& out) const {
  auto v = Text(i);
  if (!v) return ColumnError(i, "converting NULL to string is unsupported");
  out = std::move(*v);
  return {};
}

errors::Error Row::ScanInto(size_t i, int64_t& out) const {
  auto v = Int(i);
  if (!v) {
    return ColumnError(i, fmt::format("converting {} to int64 is unsupported or out of range",
                                      Text(i).value_or("value")));
  }
  out = *v;
  return {};
}

// Indexes fields_ directly, so i must be in range; ScanOne ensures it through its NULL check. Int
// alone would not do here, as it refuses the values above int64's maximum that a BIGINT UNSIGNED
// can hold.
errors::Error Row::ScanInto(size_t i, uint64_t& out) const {
  const auto& value = fields_[i].value;
  if (const auto* u = std::get_if<uint64_t>(&value)) {
    out = *u;
    return {};
  }
  // Text is settled in this branch: if it does not parse, the else is not tried and control drops
  // to the error. Signed integers and doubles go through Int, so -1 is refused, and a double must
  // be whole and below 2^63.
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (auto v = ParseInteger<uint64_t>(*s)) {
      out = *v;
      return {};
    }
  } else if (auto v = Int(i); v && *v >= 0) {
    out = static_cast<uint64_t>(*v);
    return {};
  }
  return ColumnError(i, fmt::format("converting {} to uint64 is unsupported or out of range",
                                    Text(i).value_or("value")));
}

errors::Error Row::ScanInto(size_t i, double& out) const {
  auto v = Double(i);
  if (!v) {
    return ColumnError(
        i, fmt::format("converting {} to float64 is unsupported", Text(i).value_or("value")));
  }
  out = *v;
  return {};
}

errors::Error Row::ScanInto(size_t i, bool& out) const {
  // Integers: 0 is false and 1 is true; texts as strconv.ParseBool reads them.
  if (auto n = Int(i)) {
    // Numeric text also lands here, since Int parses it: "1" is true. A 2 fails this test and,
    // because Int did succeed, skips the word lists and ends in the error.
    if (*n == 0 || *n == 1) {
      out = *n == 1;
      return {};
    }
  } else if (auto s = Text(i)) {
    static constexpr std::string_view kTrue[] = {"t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
      if (*s == t) return out = true, errors::Error{};
    }
    for (auto f : kFalse) {
      if (*s == f) return out = false, errors::Error{};
    }
  }
  return ColumnError(
      i, fmt::format("converting {} to bool is unsupported", Text(i).value_or("value")));
}

errors::Error Row::ScanInto(size_t i, TimePoint& out) const {
  auto t = Time(i);
  if (!t) return ColumnError(i, "unsupported Scan of a non-time value into a time value");
  out = *t;
  return {};
}

}  // namespace sharesrv::db
