#pragma once
// List membership and a choice between two texts.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>

namespace sharesrv::utils {

// Whether the text equals an element of the list (byte-wise, linear).
template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
bool InSliceString(std::string_view value, const R& list) {
  for (const auto& s : list) {
    if (std::string_view(s) == value) return true;
  }
  return false;
}

// Whether the number equals an element of the list.
template <std::ranges::input_range R>
requires std::same_as<std::remove_cvref_t<std::ranges::range_reference_t<R>>, int32_t>
bool InSliceInt32(int32_t value, const R& list) {
  return std::ranges::find(list, value) != std::ranges::end(list);
}

// `a` when the condition holds, else `b`.
inline std::string IfString(bool condition, std::string_view a, std::string_view b) {
  return std::string(condition ? a : b);
}

}  // namespace sharesrv::utils
