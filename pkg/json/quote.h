#pragma once
// JSON string quoting shared by the logger and the message writers.

#include <cstddef>
#include <string>
#include <string_view>

namespace sharesrv::json {

// Appends `s` as a JSON string literal. Control characters are escaped
// (\n, \r, \t, else \u00XX); invalid UTF-8 becomes U+FFFD. With `escape_html`
// the characters <, > and & and the separators U+2028 and U+2029 are written
// as \u003c, \u003e, \u0026, \u2028 and \u2029 (the standard-compatible form).
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = false);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ValidUTF8(std::string_view s);

// Whether `s` is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// The UTF-8 character at the start of `s`: its code point and width. An
// undecodable byte (or empty input) is U+FFFD, one byte wide.
struct Rune {
  char32_t r;
  size_t width;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of a code point; surrogates and values past
// U+10FFFF, which have none, are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace sharesrv::json
