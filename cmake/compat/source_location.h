#pragma once
// clang 14, the compiler of the fuzz builds, lacks __builtin_source_location,
// so libstdc++ 12 leaves std::source_location out of <source_location>. This
// stand-in has the same members, built on the older builtins; the build
// forces it into every C++ file of such builds (cmake, SHARESRV_FUZZ).
#if defined(__clang__) && !__has_builtin(__builtin_source_location) && __cplusplus > 201703L
#include <cstdint>

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std
#endif
