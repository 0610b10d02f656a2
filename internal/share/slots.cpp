/*
 * Fills "{key}" slots in a text from a map of typed values, in a single pass from left to right.
 * Plain text is copied in stretches, known keys are replaced by their value's text, and unknown
 * keys stay as written, braces included.
 */
#include "internal/share/slots.h"

#include <fmt/format.h>

#include <string>
#include <type_traits>

namespace sharesrv::share {
namespace {

std::string SlotText(const SlotValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{:.6f}", x);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

}  // namespace

std::string ParseSlot(const SlotValues& values, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    // A key holds no brace: the next brace after "{" either closes it or
    // starts the next candidate, which keeps the scan linear.
    const size_t next = text.find_first_of("{}", open + 1);
    if (next == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    // With b = 1, "{a{b}" gives "{a1": the first brace is copied as plain text and the scan
    // resumes at the second.
    if (text[next] == '{') {
      out.append(text, open, next - open);
      pos = next;
      continue;
    }
    auto it = values.find(text.substr(open + 1, next - open - 1));
    if (it == values.end()) {
      out.append(text, open, next + 1 - open);
    } else {
      out += SlotText(it->second);
    }
    pos = next + 1;
  }
  // Copies what is left from pos, including an unclosed "{", because both breaks leave the loop
  // before that stretch was appended.
  out.append(text, pos);
  return out;
}

}  // namespace sharesrv::share
