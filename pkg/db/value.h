#pragma once
// Statement arguments. Every argument travels bound to its placeholder in a
// prepared statement, so no argument can change what the statement does.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace sharesrv::db {

// Date and time values, in UTC (the connection reads and writes date and
// time columns as UTC). Microseconds cover every DATETIME the server takes.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// What a zero date ('0000-00-00 00:00:00') reads as: the first instant of
// year 1, the conventional zero time.
inline constexpr TimePoint kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

// SQL NULL as an argument.
struct Null {};
inline constexpr Null kNull{};

// Binary data (bound as a BLOB rather than as text).
struct Bytes {
  std::string data;
};

// One bound argument.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, int64_t, uint64_t, double, std::string, Bytes, TimePoint>;

  Value() = default;
  Value(Null) {}
  Value(std::nullptr_t) {}
  Value(bool v) : v_(int64_t{v}) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(static_cast<int64_t>(v)) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  template <typename D>
  Value(std::chrono::sys_time<D> t) : v_(std::chrono::floor<std::chrono::microseconds>(t)) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Calendar fields of a UTC instant and back.
struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t micros = 0;
};
CivilTime ToCivil(TimePoint t);
TimePoint FromCivil(const CivilTime& c);

// The text form of a date and time, "2024-03-05 14:07:09", with `decimals`
// fraction digits when above 0.
std::string FormatDateTime(TimePoint t, int decimals = 0);

}  // namespace sharesrv::db
