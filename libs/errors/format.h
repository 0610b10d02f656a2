#pragma once
// A fmt format string whose replacement fields and arguments must match one
// for one, checked at compile time. fmt alone refuses a field without an
// argument but lets an argument go unused, so a printf-style leftover
// ("id %d") would compile and silently drop its arguments. With this type
// every argument must be referred to by a field, and a format that does not
// match stops the compile at the call with an error naming
// FormatFieldsDoNotMatchArguments.
//
//   template <typename... Args>
//   void Logf(errors::FormatString<Args...> f, Args&&... args);

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace errors {
namespace detail {

// Never defined and not constexpr: reaching it in a constant evaluation is
// the compile error.
void FormatFieldsDoNotMatchArguments();

// Walks the fields of `f` (nested ones in format specs too, "{:{}}") and
// checks that they use every one of `nargs` arguments, automatically or by
// index, and nothing else.
consteval void CheckFormatFields(std::string_view f, size_t nargs) {
  if (nargs > 64) return;  // beyond the bit set; fmt still checks the rest
  uint64_t used = 0;
  size_t next = 0;
  int depth = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (depth == 0 && (c == '{' || c == '}') && i + 1 < f.size() && f[i + 1] == c) {
      ++i;  // an escaped brace
      continue;
    }
    if (c == '}') {
      if (depth > 0) --depth;
      continue;
    }
    if (c != '{') continue;
    ++depth;
    size_t id = 0;
    bool indexed = false;
    while (i + 1 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '9') {
      id = id * 10 + static_cast<size_t>(f[i + 1] - '0');
      indexed = true;
      ++i;
    }
    if (i + 1 < f.size() && f[i + 1] != '}' && f[i + 1] != ':') {
      FormatFieldsDoNotMatchArguments();  // a named field: there are no names
    }
    if (!indexed) id = next++;
    if (id >= nargs) FormatFieldsDoNotMatchArguments();
    used |= uint64_t{1} << id;
  }
  uint64_t all = nargs == 64 ? ~uint64_t{0} : (uint64_t{1} << nargs) - 1;
  if (used != all) FormatFieldsDoNotMatchArguments();
}

template <typename... Args>
struct CheckedFormat {
  fmt::format_string<Args...> fmt;
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval CheckedFormat(const S& s) : fmt(s) {
    CheckFormatFields(std::string_view(s), sizeof...(Args));
  }
};

}  // namespace detail

// Deduces nothing itself: the arguments of the call decide Args.
template <typename... Args>
using FormatString = detail::CheckedFormat<std::type_identity_t<Args>...>;

}  // namespace errors
