/*
 * Encodes varints and byte strings towards the front of a buffer, and reads varints, lengths and
 * whole fields with bounds checks. ReadLength and Skip build on ReadVarint, so a cut or overlong
 * varint gives the same error in each.
 */
#include "plinto/protocol/wire.h"

#include <cstring>

namespace plinto::protocol::wire {
namespace {
constexpr uint64_t kMaxInt64 = uint64_t(INT64_MAX);
}  // namespace

// Reserves the whole size first, then writes forwards, low seven bits first: 300 takes two bytes,
// AC 02.
void BackWriter::Varint(uint64_t v) {
  size_t n = Sov(v);
  pos -= n;
  uint8_t* p = buf + pos;
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p = static_cast<uint8_t>(v);
}

void BackWriter::Bytes(std::string_view b) {
  pos -= b.size();
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(buf + pos, b.data(), b.size());
}

errors::Error ReadVarint(std::string_view in, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Tested before the end of input, so ten continuation bytes report overflow even when nothing
    // follows them.
    if (shift >= 70) return ErrIntOverflowRpcdata;
    if (pos >= in.size()) return ErrUnexpectedEOF;
    uint8_t b = static_cast<uint8_t>(in[pos++]);
    if (shift < 64) v |= uint64_t(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return {};
}

errors::Error ReadLength(std::string_view in, size_t& pos, size_t& end) {
  uint64_t len = 0;
  if (auto err = ReadVarint(in, pos, len)) return err;
  if (len > kMaxInt64) return ErrInvalidLengthRpcdata;
  // Cannot wrap: len is at most 2^63-1 here and pos is an offset into real memory.
  uint64_t e = uint64_t(pos) + len;
  if (e > kMaxInt64) return ErrInvalidLengthRpcdata;
  if (e > in.size()) return ErrUnexpectedEOF;
  end = static_cast<size_t>(e);
  return {};
}

errors::Result<uint64_t> Skip(std::string_view in) {
  uint64_t pos = 0;
  int depth = 0;
  while (pos < in.size()) {
    size_t p = static_cast<size_t>(pos);
    uint64_t key = 0;
    if (auto err = ReadVarint(in, p, key)) return {0, err};
    pos = p;
    switch (key & 7) {
      case 0: {
        for (int i = 0;; ++i) {
          if (i >= 10) return {0, ErrIntOverflowRpcdata};
          if (pos >= in.size()) return {0, ErrUnexpectedEOF};
          if (static_cast<uint8_t>(in[pos++]) < 0x80) break;
        }
        break;
      }
      case 1:
        pos += 8;
        break;
      case 2: {
        uint64_t len = 0;
        if (auto err = ReadVarint(in, p, len)) return {0, err};
        if (len > kMaxInt64) return {0, ErrInvalidLengthRpcdata};
        pos = p + len;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return {0, ErrUnexpectedEndOfGroupRpcdata};
        --depth;
        break;
      case 5:
        pos += 4;
        break;
      default:
        return {0, errors::Errorf("proto: illegal wireType {}", key & 7)};
    }
    if (pos > kMaxInt64) return {0, ErrInvalidLengthRpcdata};
    // Outside a group, one field is enough. Inside one, the loop goes on until the matching end
    // brings depth back to 0; input that ends earlier is an unexpected EOF.
    if (depth == 0) return {pos, {}};
  }
  return {0, ErrUnexpectedEOF};
}

}  // namespace plinto::protocol::wire
