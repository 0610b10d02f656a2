/*
 * Writes strings as JSON literals and checks, repairs, decodes and encodes UTF-8. The functions
 * that read UTF-8 all step by RuneLen, the one place that decides what is valid, so quoting,
 * repair and validation agree on where a character ends. AppendQuoted looks bytes up in a table
 * built at compile time and copies whole runs between escapes. No state is kept between calls.
 */
#include "pkg/json/quote.h"

#include <cstdint>

namespace sharesrv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t RuneLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are refused as lead bytes because they could only start overlong forms of ASCII.
  // n counts the bytes left from i and is tested first, so cont never reads past the end.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes that end a run of bytes copied as they are: controls, '"', '\\' and
// everything from 0x80 (checked as UTF-8); with the HTML form also <, > and &.
struct Special {
  bool plain[256];
  bool html[256];
  constexpr Special() : plain(), html() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      html[c] = plain[c] || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr Special kSpecial;

void AppendU(std::string& out, unsigned v) {
  out += "\\u";
  // Four hex digits, highest first: 0x1f gives 001f. Bits above the low 16 would be dropped, so
  // callers pass only values up to 0xFFFF.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  // Bytes that need no escape go out in runs: this runs for every log line.
  const bool* special = escape_html ? kSpecial.html : kSpecial.plain;
  // The bytes from run up to i are seen but not yet written. A branch that writes an escape
  // flushes first and then moves run past the input it replaced; otherwise bytes would be lost,
  // repeated or out of order.
  size_t run = 0;
  auto flush = [&](size_t upto) { out.append(s.data() + run, upto - run); };
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (!special[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendU(out, c);
      }
      run = ++i;
      continue;
    }
    size_t n = RuneLen(s, i);
    // Only one byte is skipped, so the next is judged afresh: the cut sequence E4 B8 yields two
    // U+FFFD.
    if (n == 0) {
      flush(i);
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    // The separators are E2 80 A8 and E2 80 A9 in UTF-8. n == 3 proves that s[i + 1] and s[i + 2]
    // exist.
    if (escape_html && n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
      flush(i);
      AppendU(out, static_cast<uint8_t>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      run = i + n;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = RuneLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = RuneLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Rune DecodeRune(std::string_view s) {
  // Width 1 even with no input, so a loop stepping by width has to test for the end itself.
  if (s.empty()) return {0xFFFD, 1};
  size_t n = RuneLen(s, 0);
  if (n == 0) return {0xFFFD, 1};
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[k])); };
  switch (n) {
    case 1:
      return {b(0), 1};
    case 2:
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3:
      return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F),
              4};
  }
}

void AppendRune(std::string& out, char32_t r) {
  // Done before the width is chosen, so a replaced value takes the three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace sharesrv::json
