#pragma once
// Decimal number text: strict reading with a fallback value, and writing.

#include <cstdint>
#include <string>
#include <string_view>

namespace libs::utils {

// The text as a base-10 integer of the native width: an optional + or -
// sign, then digits, nothing else (no blanks). Text that does not read or
// is out of range gives `def`.
long Atoi(std::string_view text, long def = 0);

// The same for a 64-bit integer.
int64_t Atoi64(std::string_view text, int64_t def = 0);

// Decimal text of a native or a 32-bit integer.
std::string Itoa(long n);
std::string I32toA(int32_t n);

}  // namespace libs::utils
