#pragma once
// Tests: bytes as upper-case hex pairs separated by blanks ("0A 05 73"),
// the form golden encodings are written in.

#include <string>
#include <string_view>

namespace plinto::testdata {

inline std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace plinto::testdata
