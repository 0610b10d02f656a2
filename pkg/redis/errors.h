#pragma once
// Errors of the Redis client that callers compare by identity.

#include "libs/errors/error.h"

namespace sharesrv::redis {

// GET or HGET of a key or field that does not exist.
inline constexpr errors::Node kNil{"redis: nil"};
inline constinit const errors::Error Nil{&kNil};

// Every pooled connection stayed busy for the whole pool wait time.
inline constexpr errors::Node kPoolTimeout{"redis: connection pool timeout"};
inline constinit const errors::Error ErrPoolTimeout{&kPoolTimeout};

// A command was sent and its reply did not come in time; it may have run.
inline constexpr errors::Node kTimeout{"redis: i/o timeout"};
inline constinit const errors::Error ErrTimeout{&kTimeout};

// The connection failed while a command was on it; the command may have run.
inline constexpr errors::Node kLostMidCommand{"command outcome unknown"};
inline constinit const errors::Error ErrLostMidCommand{&kLostMidCommand};

// A call's own bound passed before its command was sent.
inline constexpr errors::Node kCallBound{"redis: call bound passed before sending"};
inline constinit const errors::Error ErrCallBound{&kCallBound};

// Whether `err` leaves open whether the command ran on the server: a time-out
// or a connection lost after sending. A time-out while dialling counts too
// (the caller cannot tell it apart, and settling needlessly is harmless).
inline bool OutcomeUnknown(const errors::Error& err) {
  return errors::Is(err, ErrTimeout) || errors::Is(err, ErrLostMidCommand);
}

// The client was closed.
inline constexpr errors::Node kClosed{"redis: client is closed"};
inline constinit const errors::Error ErrClosed{&kClosed};

}  // namespace sharesrv::redis
