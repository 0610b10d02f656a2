#pragma once
// Where a log call stands in the source. It is std::source_location where the
// standard library provides it; the clang that builds the fuzz targets does
// not, so there the same members come from the compiler builtins, which also
// take the caller's position when used in a default argument.

#include <cstdint>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace sharesrv::log {
using SourceLoc = std::source_location;
}  // namespace sharesrv::log
#else
namespace sharesrv::log {
class SourceLoc {
 public:
  static constexpr SourceLoc current(const char* file = __builtin_FILE(),
                                     const char* function = __builtin_FUNCTION(),
                                     uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLoc loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
};
}  // namespace sharesrv::log
#endif
