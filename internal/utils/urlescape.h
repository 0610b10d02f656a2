#pragma once
// Percent-encoding of a value put into a URL's path or query. Everything but
// the unreserved characters of RFC 3986 (letters, digits, '-', '.', '_' and
// '~') is written as %XX, so the result is one inert path segment or query
// value wherever it lands: ordinary ids come out unchanged, while '&', '=',
// '?', '/', '#', '%' and blanks cannot start a new parameter or segment.

#include <string>
#include <string_view>

namespace sharesrv::utils {

inline std::string EscapeURLComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace sharesrv::utils
