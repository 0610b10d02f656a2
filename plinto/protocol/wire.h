#pragma once
// The proto3 wire primitives shared by the platform messages (rpcdata.h):
// varint sizes, a writer that fills a buffer from its end towards its start,
// and the checked readers of varints, lengths and whole fields.
//
// Positions are offsets into one input; every reader fails with
// ErrUnexpectedEOF when the input ends inside what it reads.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/errors/error.h"

namespace plinto::protocol {

inline constexpr errors::Node kInvalidLengthRpcdata{
    "proto: negative length found during unmarshaling"};
inline constexpr errors::Node kIntOverflowRpcdata{"proto: integer overflow"};
inline constexpr errors::Node kUnexpectedEndOfGroupRpcdata{"proto: unexpected end of group"};
inline constexpr errors::Node kUnexpectedEOF{"unexpected EOF"};
inline constinit const errors::Error ErrInvalidLengthRpcdata{&kInvalidLengthRpcdata};
inline constinit const errors::Error ErrIntOverflowRpcdata{&kIntOverflowRpcdata};
inline constinit const errors::Error ErrUnexpectedEndOfGroupRpcdata{&kUnexpectedEndOfGroupRpcdata};
inline constinit const errors::Error ErrUnexpectedEOF{&kUnexpectedEOF};

namespace wire {

// Bytes of `v` as a base-128 varint, 1 to 10.
inline size_t Sov(uint64_t v) {
  v |= 1;
  return (64 - static_cast<size_t>(__builtin_clzll(v)) + 6) / 7;
}

// Fills buf[0, pos) backwards: each Put writes just before `pos` and moves it
// down. The caller sized the buffer, so no Put checks room.
struct BackWriter {
  uint8_t* buf;
  size_t pos;

  void Byte(uint8_t b) { buf[--pos] = b; }
  void Varint(uint64_t v);
  void Bytes(std::string_view b);
};

// Reads a varint at `pos` of `in` and moves `pos` past it. A 10th byte with
// the high bit still set fails with ErrIntOverflowRpcdata; bits beyond the
// 64th are dropped.
errors::Error ReadVarint(std::string_view in, size_t& pos, uint64_t& out);

// Reads a length varint at `pos` and gives the end of the bytes it
// announces: negative (as signed 64-bit) or overflowing ends fail with
// ErrInvalidLengthRpcdata, ends beyond `in` with ErrUnexpectedEOF.
errors::Error ReadLength(std::string_view in, size_t& pos, size_t& end);

// The length of the field that starts (with its key) at the front of `in`,
// groups included. Fixed-width and length skips are not checked against the
// end; the caller compares the result with its input.
errors::Result<uint64_t> Skip(std::string_view in);

}  // namespace wire
}  // namespace plinto::protocol
