#pragma once
// One frame in memory: its header and its body bytes. A message belongs to
// one thread at a time.

#include <string>

#include "morvex/protocol/tcp/header.h"

namespace morvex {

struct Message {
  Header header;
  std::string Data;  // the encoded argument or reply; may be empty

  void Reset() {
    header.Reset();
    Data.clear();
  }
};

// A message whose header copies `src`'s header; the body stays empty.
inline Message CloneMessage(const Message& src) {
  return Message{src.header, {}};
}

}  // namespace morvex
