#include "libs/utils/strconv.h"

#include <charconv>
#include <system_error>

namespace libs::utils {
namespace {

template <typename T>
T Parse(std::string_view text, T def) {
  // from_chars takes a leading '-' but not '+'; a '+' may not be followed by
  // another sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return def;
  }
  if (text.empty()) return def;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return v;
}

}  // namespace

long Atoi(std::string_view text, long def) {
  return Parse<long>(text, def);
}

int64_t Atoi64(std::string_view text, int64_t def) {
  return Parse<int64_t>(text, def);
}

std::string Itoa(long n) {
  return std::to_string(n);
}

std::string I32toA(int32_t n) {
  return std::to_string(n);
}

}  // namespace libs::utils
