#pragma once
// Wire encoding with the text rule enforced: a string field of a proto3
// message (singular, repeated, map key or value, at any depth) must hold
// valid UTF-8, and encoding or decoding one that does not fails instead of
// only being logged. Text fields of proto2 files are not checked.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "libs/errors/error.h"

namespace sharesrv::pbwire {

inline constexpr errors::Node kInvalidUTF8{"string field contains invalid UTF-8"};
inline constinit const errors::Error ErrInvalidUTF8{&kInvalidUTF8};
inline constexpr errors::Node kMalformed{"cannot parse invalid wire-format data"};
inline constinit const errors::Error ErrMalformed{&kMalformed};
inline constexpr errors::Node kTooLarge{"message too large to encode"};
inline constinit const errors::Error ErrTooLarge{&kTooLarge};

// ErrInvalidUTF8 wrapped with the full field name
// ("proto: pb.ArgShare.openid: string field contains invalid UTF-8"), or
// no error.
errors::Error CheckUTF8(const google::protobuf::Message& msg);

// Encodes the message. `deterministic` writes map entries in key order.
errors::Result<std::string> Marshal(const google::protobuf::Message& msg,
                                    bool deterministic = false);

// Clears `msg` and decodes `data` into it. Unknown fields are kept. Fails
// with ErrMalformed for bytes that are no valid encoding: truncated, a known
// field of a proto3 message with the wrong wire type, or a proto3 text field
// that is not valid UTF-8 (the runtime refuses it while parsing; its own log
// line about it is dropped, so a peer sending such messages cannot flood the
// log). On failure `msg` may be partly filled.
errors::Error Unmarshal(std::string_view data, google::protobuf::Message& msg);
// Decodes `data` over what `msg` already holds: singular fields are
// replaced, lists appended, map entries added.
errors::Error UnmarshalMerge(std::string_view data, google::protobuf::Message& msg);

// Routes the protobuf library's own log output into the service logger.
// Call once at start-up, before any message is encoded; the first decode
// installs it too.
void InstallLogHandler();

}  // namespace sharesrv::pbwire
