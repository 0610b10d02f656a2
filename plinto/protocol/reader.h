#pragma once
// A little-endian reader over a byte string, for the bodies of prop
// replies. A read past the end returns zero (or nothing), leaves the
// position where it was and sets last_err to ErrEOF, which stays set; so a
// caller reads a whole record and checks last_err once.
//
//   Reader r(body);
//   r.ReadUint32();
//   uint32_t n = r.ReadUint32();
//   if (r.last_err) ...
//
// A Reader is used by one thread at a time; views it returns point into the
// bytes it was given, which must outlive them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"

namespace plinto::protocol {

inline constexpr errors::Node kEOF{"EOF"};
// The end of the input.
inline constinit const errors::Error ErrEOF{&kEOF};

class Reader {
 public:
  explicit Reader(std::string_view buf) : buf_(buf) {}

  int8_t ReadInt8() { return static_cast<int8_t>(ReadUint8()); }
  uint8_t ReadUint8();
  uint8_t ReadByte() { return ReadUint8(); }
  int16_t ReadInt16() { return static_cast<int16_t>(ReadUint16()); }
  uint16_t ReadUint16() { return static_cast<uint16_t>(ReadLE(2)); }
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUint32()); }
  uint32_t ReadUint32() { return static_cast<uint32_t>(ReadLE(4)); }
  int64_t ReadInt64() { return static_cast<int64_t>(ReadUint64()); }
  uint64_t ReadUint64() { return ReadLE(8); }

  // The next min(n, remaining) bytes; nothing (and last_err) when no byte
  // remains.
  std::string_view ReadBytes(size_t n);
  // The bytes before the next `delim`, which is consumed; empty text and
  // last_err, position unchanged, when no `delim` follows.
  std::string ReadString(char delim);
  // 16-bit values up to a 0 value (consumed, not returned) or the end.
  std::vector<uint16_t> ReadUint16Slice();
  // ReadUint16Slice decoded as UTF-16 into UTF-8; unpaired surrogates
  // become U+FFFD.
  std::string ReadUTF16String();

  size_t Offset() const { return offset_; }
  size_t Remaining() const { return buf_.size() - offset_; }

  errors::Error last_err;

 private:
  uint64_t ReadLE(size_t n);

  std::string_view buf_;
  size_t offset_ = 0;
};

}  // namespace plinto::protocol
