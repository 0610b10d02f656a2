#pragma once
// Tests of the wire format write their inputs byte by byte.

#include <initializer_list>
#include <string>

namespace morvex::tcp {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace morvex::tcp
