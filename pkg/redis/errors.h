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

// The client was closed.
inline constexpr errors::Node kClosed{"redis: client is closed"};
inline constinit const errors::Error ErrClosed{&kClosed};

}  // namespace sharesrv::redis
