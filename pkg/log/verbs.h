#pragma once
// Text forms of values for messages that follow the conventional printf
// verbs of this code base, where the fmt "{}" form would differ:
//
//   %q  Quote(s)   a double-quoted text with backslash escapes
//   %v  V(value)   the plain form of a value (texts as they are, errors as
//                  their text or "<nil>", durations as "1m30s", floats as 1e+06)
//
//   errors::New("unrecognized level: " + log::Quote(name));
//   log::Infof("fail to update cfg,err {}", log::V(err));

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "libs/errors/error.h"
#include "pkg/log/append_integer.h"

namespace sharesrv::log {

// Appends `s` in double quotes. Printable characters stay as they are; '"'
// and '\' get a backslash; \a \b \f \n \r \t \v are written as such; other
// control bytes and bytes that are not valid UTF-8 become \xNN; other
// non-printable characters (spaces other than the blank, format and
// private-use characters, non-characters) become \uNNNN or \UNNNNNNNN.
void AppendQuote(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Appends a duration as hours, minutes and seconds with a fraction, leading
// zero units left out ("1h2m3.5s", "1m30s", "2s"); below one second in the
// largest fitting unit ("1.5ms", "20µs", "7ns"); zero is "0s".
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// Appends a float in the shortest form that reads back exactly: plain
// decimals, or exponent form ("1e+06", "1.5e-05") when the decimal exponent
// is below -4 or at least 6; "NaN", "+Inf" and "-Inf" for the special values.
void AppendFloatV(std::string& out, double v);
void AppendFloatV(std::string& out, float v);

namespace detail {
template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <typename T>
concept Duration = requires(const T& v) {
  std::chrono::duration_cast<std::chrono::nanoseconds>(v);
};
}  // namespace detail

// Appends the plain form of one value.
template <typename T>
void AppendV(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, errors::Error>) {
    if (v) {
      out += v.Text();
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, const char*> ||
                       std::is_same_v<std::remove_cvref_t<T>, char*>) {
    if (v != nullptr) out += v;
  } else if constexpr (detail::TextLike<D>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<D, char>) {
    out += v;
  } else if constexpr (std::is_enum_v<D>) {
    detail::AppendInteger(out, static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D>) {
    detail::AppendInteger(out, v);
  } else if constexpr (std::is_same_v<D, float>) {
    AppendFloatV(out, v);
  } else if constexpr (std::is_floating_point_v<D>) {
    AppendFloatV(out, static_cast<double>(v));
  } else if constexpr (detail::Duration<D>) {
    AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else {
    out += fmt::format("{}", v);
  }
}

template <typename T>
std::string V(const T& v) {
  std::string out;
  AppendV(out, v);
  return out;
}

}  // namespace sharesrv::log
