#pragma once
// Frames of the prop-service protocol, all integers little-endian:
//
//   MsgHeader (8) [MsgBaseRoute (24)] body                      whole message
//   MsgHeader (8) [MsgBaseRoute (24)] chunk MsgSubpackHeader (28)  split message
//
// A route header is present exactly when Offset is 32. Len covers the whole
// frame. Messages whose body plus Offset exceed MaxPacketSize go out in
// chunks of at most SubPacketSize bytes, each followed by a trailer that
// names the message (GUID) and the chunk (Index).
//
// Plain values; no shared state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plinto/protocol/uuid.h"

namespace plinto::prop {

inline constexpr size_t MsgHeaderLength = 8;
inline constexpr size_t MsgRouteHeaderLength = 24;
inline constexpr size_t MsgSubpackLength = 28;
inline constexpr size_t MaxPacketSize = 8192;
inline constexpr size_t SubPacketSize = 6000;

// Largest packed body of a split message a reader joins (16 MiB), and the
// largest body an inflated message may reach (16 MiB). Larger announced or
// inflated sizes are decoding errors.
inline constexpr size_t MaxJoinedSize = 16u << 20;
inline constexpr size_t MaxInflatedSize = 16u << 20;

inline constexpr uint8_t MsgHeaderFlagNone = 0x00;
inline constexpr uint8_t MsgHeaderFlagPacket = 0x01;    // a trailer follows the chunk
inline constexpr uint8_t MsgHeaderFlagMask = 0x02;      // body XOR-masked
inline constexpr uint8_t MsgHeaderFlagEncode = 0x04;    // body bytes substituted
inline constexpr uint8_t MsgHeaderFlagCompress = 0x08;  // body zlib-compressed
inline constexpr uint8_t MsgHeaderFlagRoute = 0x10;     // set when a route header is written
inline constexpr uint8_t MsgHeaderFlagDelaySend = 0x20;
inline constexpr uint8_t MsgHeaderFlagFilled = 0x40;  // body packed; unpack it
inline constexpr uint8_t MsgHeaderFlagOffset = 0x80;  // a route header is present

struct MsgHeader {
  uint16_t Len = 0;
  uint16_t MessageID = 0;
  uint8_t Mask = 0;
  uint8_t Flag = 0;
  uint8_t RouteCount = 0;
  uint8_t Offset = 0;

  void AppendTo(std::string& out) const;
  // Reads the first 8 bytes of `in` (which holds at least 8).
  static MsgHeader Parse(std::string_view in);
  friend bool operator==(const MsgHeader&, const MsgHeader&) = default;
};

struct MsgBaseRoute {
  protocol::UUID GUID;
  uint16_t FromServer = 0;
  uint16_t ToServer = 0;
  uint16_t ServerType = 0;
  uint16_t Reserved = 0;

  // Exchanges FromServer and ToServer.
  void Swap();
  void AppendTo(std::string& out) const;
  static MsgBaseRoute Parse(std::string_view in);
  friend bool operator==(const MsgBaseRoute&, const MsgBaseRoute&) = default;
};

struct MsgSubpackHeader {
  protocol::UUID GUID;
  uint32_t MessageSize = 0;  // packed body length plus Offset
  uint32_t RealSize = 0;     // unpacked body length plus Offset
  uint32_t Index = 0;        // chunk number from 0

  void AppendTo(std::string& out) const;
  static MsgSubpackHeader Parse(std::string_view in);
};

// Len 8, Offset 8, Flag compress|encode|mask, Mask 0.
MsgHeader NewDefaultMsgHeader(uint16_t id = 0);

// One prop message. Sending packs the body in place and marks the header
// Filled; to send a message again give it a fresh body and call UnFilled.
class Message {
 public:
  Message() = default;
  Message(MsgHeader header, std::optional<MsgBaseRoute> route, std::string body)
      : header_(header), route_(route), body_(std::move(body)) {}

  MsgHeader& GetHeader() { return header_; }
  const MsgHeader& GetHeader() const { return header_; }
  uint16_t GetMessageID() const { return header_.MessageID; }
  void SetMessageID(uint16_t id) { header_.MessageID = id; }
  const std::optional<MsgBaseRoute>& GetRoute() const { return route_; }
  void SetRoute(std::optional<MsgBaseRoute> r) { route_ = r; }
  const std::string& GetBody() const { return body_; }
  std::string& MutableBody() { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  void UnFilled() { header_.Flag &= static_cast<uint8_t>(~MsgHeaderFlagFilled); }

 private:
  MsgHeader header_ = NewDefaultMsgHeader();
  std::optional<MsgBaseRoute> route_;
  std::string body_;
};

// A message with the default header and no route or body.
Message NewMessage(uint16_t id = 0);

namespace detail {
void PutLE(std::string& out, uint64_t v, size_t n);
uint64_t GetLE(std::string_view in, size_t at, size_t n);
}  // namespace detail

}  // namespace plinto::prop
