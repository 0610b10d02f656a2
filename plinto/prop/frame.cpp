/*
 * Converts headers, routes and chunk trailers to and from their packed wire form, field by field
 * and in little-endian order, so neither struct padding nor the host's byte order matters. The
 * AppendTo and Parse of a type must list the same fields in the same order and widths. The Parse
 * functions check no lengths: the caller must first have the full 8, 24 or 28 bytes.
 */
#include "plinto/prop/frame.h"

#include <cstring>
#include <utility>

namespace plinto::prop {
namespace detail {

// Writes the low `n` bytes of `v`, lowest first, and drops anything above: 6036 in two bytes
// becomes 94 17.
void PutLE(std::string& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t GetLE(std::string_view in, size_t at, size_t n) {
  uint64_t v = 0;
  // The cast to uint8_t comes first because char may be signed: a byte such as 0x94 would
  // otherwise widen to a negative number and set all the higher bits.
  for (size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

}  // namespace detail

using detail::GetLE;
using detail::PutLE;

namespace {
// The GUID's bytes go out in stored order, with no swapping.
void AppendUUID(std::string& out, const protocol::UUID& id) {
  out.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}
protocol::UUID ParseUUID(std::string_view in) {
  return protocol::BytesToUUID(in.substr(0, 16));
}
}  // namespace

void MsgHeader::AppendTo(std::string& out) const {
  PutLE(out, Len, 2);
  PutLE(out, MessageID, 2);
  out += static_cast<char>(Mask);
  out += static_cast<char>(Flag);
  out += static_cast<char>(RouteCount);
  out += static_cast<char>(Offset);
}

MsgHeader MsgHeader::Parse(std::string_view in) {
  MsgHeader h;
  h.Len = static_cast<uint16_t>(GetLE(in, 0, 2));
  h.MessageID = static_cast<uint16_t>(GetLE(in, 2, 2));
  h.Mask = static_cast<uint8_t>(in[4]);
  h.Flag = static_cast<uint8_t>(in[5]);
  h.RouteCount = static_cast<uint8_t>(in[6]);
  h.Offset = static_cast<uint8_t>(in[7]);
  return h;
}

// Turns the direction round and leaves the GUID and the server type as they were.
void MsgBaseRoute::Swap() {
  std::swap(FromServer, ToServer);
}

void MsgBaseRoute::AppendTo(std::string& out) const {
  AppendUUID(out, GUID);
  PutLE(out, FromServer, 2);
  PutLE(out, ToServer, 2);
  PutLE(out, ServerType, 2);
  PutLE(out, Reserved, 2);
}

MsgBaseRoute MsgBaseRoute::Parse(std::string_view in) {
  MsgBaseRoute r;
  r.GUID = ParseUUID(in);
  r.FromServer = static_cast<uint16_t>(GetLE(in, 16, 2));
  r.ToServer = static_cast<uint16_t>(GetLE(in, 18, 2));
  r.ServerType = static_cast<uint16_t>(GetLE(in, 20, 2));
  r.Reserved = static_cast<uint16_t>(GetLE(in, 22, 2));
  return r;
}

void MsgSubpackHeader::AppendTo(std::string& out) const {
  AppendUUID(out, GUID);
  PutLE(out, MessageSize, 4);
  PutLE(out, RealSize, 4);
  PutLE(out, Index, 4);
}

MsgSubpackHeader MsgSubpackHeader::Parse(std::string_view in) {
  MsgSubpackHeader s;
  s.GUID = ParseUUID(in);
  s.MessageSize = static_cast<uint32_t>(GetLE(in, 16, 4));
  s.RealSize = static_cast<uint32_t>(GetLE(in, 20, 4));
  s.Index = static_cast<uint32_t>(GetLE(in, 24, 4));
  return s;
}

// Len equal to Offset describes a frame with neither route nor body. The filled bit is not among
// the starting flags.
MsgHeader NewDefaultMsgHeader(uint16_t id) {
  MsgHeader h;
  h.Len = MsgHeaderLength;
  h.Offset = MsgHeaderLength;
  h.Flag = MsgHeaderFlagCompress | MsgHeaderFlagEncode | MsgHeaderFlagMask;
  h.MessageID = id;
  return h;
}

Message NewMessage(uint16_t id) {
  return Message(NewDefaultMsgHeader(id), std::nullopt, {});
}

}  // namespace plinto::prop
