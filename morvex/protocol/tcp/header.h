#pragma once
// The header of every frame, its protobuf encoding (message "proto.Header"
// of "header.proto", proto3) and the message types and statuses.
//
//   Header h; h.Service = "share"; h.Method = "GetData"; h.Seq = 1;
//   std::string bytes; AppendHeader(h, bytes);
//   Header back; if (auto err = DecodeHeader(bytes, back)) ...
//
// The encoder and decoder are hand-written: known fields in ascending number,
// empty strings and zero numbers left out, metadata entries with both key and
// value always present, and the bytes of undefined fields kept in `unknown`
// and written back after the known ones. Text fields are not checked for
// UTF-8. Decoding errors carry the texts peers and logs expect
// ("proto: integer overflow", "unexpected EOF", ...).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/errors/error.h"

namespace morvex {

enum MessageType : uint32_t {
  MessageTypeUnknown = 0,
  // 1 to 8 are reserved and never sent.
  MessageTypeHeartbeat = 9,
  MessageTypeFilterError = 10,
  MessageTypeRequest = 11,
  MessageTypeResponse = 12,
};

inline constexpr uint32_t StatusOK = 0;
inline constexpr uint32_t StatusError = 1;

using MetaData = std::map<std::string, std::string>;

struct Header {
  std::string Service;  // 1: service name
  std::string Method;   // 2: method name
  std::string Error;    // 3: error text of a failed call
  MetaData Meta;        // 4: call metadata
  uint64_t Seq = 0;     // 5: call number, per client connection, from 1
  uint32_t Type = 0;    // 6: MessageType
  uint32_t Status = 0;  // 7: StatusOK or StatusError
  std::string unknown;  // encoded fields with other numbers, kept as read

  // The metadata value of `key`; empty when absent.
  std::string GetMeta(const std::string& key) const;
  bool MetaIsExist(const std::string& key) const { return Meta.contains(key); }
  void SetMeta(std::string key, std::string value) { Meta[std::move(key)] = std::move(value); }
  // Every field back to its zero value.
  void Reset();

  friend bool operator==(const Header&, const Header&) = default;
};

namespace tcp {

inline constexpr errors::Node kUnexpectedEOF{"unexpected EOF"};
inline constinit const errors::Error ErrUnexpectedEOF{&kUnexpectedEOF};
inline constexpr errors::Node kIntOverflow{"proto: integer overflow"};
inline constinit const errors::Error ErrIntOverflow{&kIntOverflow};
inline constexpr errors::Node kInvalidLength{"proto: negative length found during unmarshaling"};
inline constinit const errors::Error ErrInvalidLength{&kInvalidLength};
inline constexpr errors::Node kUnexpectedEndOfGroup{"proto: unexpected end of group"};
inline constinit const errors::Error ErrUnexpectedEndOfGroup{&kUnexpectedEndOfGroup};

// The exact encoded size of `h`.
size_t HeaderSize(const Header& h);

// Appends the encoding of `h` to `out`.
void AppendHeader(const Header& h, std::string& out);

// Replaces `h` with the header encoded in `data`. On failure `h` may be
// partly filled.
errors::Error DecodeHeader(std::string_view data, Header& h);

}  // namespace tcp
}  // namespace morvex
