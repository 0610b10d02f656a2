#pragma once
// A server reply, copied out of the protocol reader so that it outlives the
// connection it came from.

#include <cstdint>
#include <string>
#include <vector>

namespace sharesrv::redis {

struct Reply {
  enum class Type : uint8_t { Nil, String, Integer, Array, Status, Error };

  Type type = Type::Nil;
  std::string str;              // String (binary-safe), Status and Error text
  int64_t integer = 0;          // Integer
  std::vector<Reply> elements;  // Array

  bool IsNil() const { return type == Type::Nil; }
};

}  // namespace sharesrv::redis
