#pragma once
// Integers appended in decimal. std::to_chars rather than fmt's format_to
// into the string: that compiles fmt's whole formatting engine in every
// file that logs an integer, seconds each.

#include <charconv>
#include <string>

namespace sharesrv::log::detail {

template <typename T>
void AppendInteger(std::string& out, T v) {
  char buf[24];  // a 64-bit integer and its sign
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

}  // namespace sharesrv::log::detail
