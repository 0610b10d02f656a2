/*
 * A read checks what remains first and moves offset_ only on success, so a failed read costs the
 * caller no bytes. Fixed-width numbers go through ReadLE, and UTF-16 text builds on
 * ReadUint16Slice.
 */
#include "plinto/protocol/reader.h"

#include "pkg/json/quote.h"

namespace plinto::protocol {
uint8_t Reader::ReadUint8() {
  return static_cast<uint8_t>(ReadLE(1));
}

uint64_t Reader::ReadLE(size_t n) {
  if (Remaining() < n) {
    last_err = ErrEOF;
    return 0;
  }
  uint64_t v = 0;
  // The uint8_t cast keeps bytes of 0x80 and above from sign-extending into the higher bits of v.
  for (size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<uint8_t>(buf_[offset_ + i])) << (8 * i);
  offset_ += n;
  return v;
}

std::string_view Reader::ReadBytes(size_t n) {
  if (Remaining() == 0) {
    last_err = ErrEOF;
    return {};
  }
  // A shortened read does not set last_err; a caller that needs exactly n bytes compares the size.
  if (n > Remaining()) n = Remaining();
  auto out = buf_.substr(offset_, n);
  offset_ += n;
  return out;
}

std::string Reader::ReadString(char delim) {
  size_t at = buf_.find(delim, offset_);
  if (at == std::string_view::npos) {
    last_err = ErrEOF;
    return {};
  }
  std::string out(buf_.substr(offset_, at - offset_));
  offset_ = at + 1;
  return out;
}

std::vector<uint16_t> Reader::ReadUint16Slice() {
  std::vector<uint16_t> out;
  if (Remaining() == 0) {
    last_err = ErrEOF;
    return out;
  }
  // An odd last byte stays unread without an error: 41 00 42 gives only 0x41.
  while (Remaining() >= 2) {
    uint16_t v = ReadUint16();
    if (v == 0) break;
    out.push_back(v);
  }
  return out;
}

std::string Reader::ReadUTF16String() {
  auto units = ReadUint16Slice();
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // D801 DC37 gives 0x10000 + (1 << 10) + 0x37 = 0x10437.
      sharesrv::json::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      sharesrv::json::AppendRune(out, 0xFFFD);
    } else {
      sharesrv::json::AppendRune(out, u);
    }
  }
  return out;
}

}  // namespace plinto::protocol
