#pragma once
// The framework's own error values. Failures that the server reports travel
// as the response's error text and reach the caller as a service error with
// that text (see Call::IsServiceError); every other failure of a call is one
// of these values or a transport/codec error.

#include "libs/errors/error.h"

namespace morvex {

inline constexpr errors::Node kShutdown{"connection is shut down"};
inline constinit const errors::Error ErrShutdown{&kShutdown};
inline constexpr errors::Node kClientRequestTimeout{"client request timeout"};
inline constinit const errors::Error ErrClientRequestTimeout{&kClientRequestTimeout};
inline constexpr errors::Node kServiceListEmpty{"service list is empty"};
inline constinit const errors::Error ErrServiceListEmpty{&kServiceListEmpty};
// Start errors of Go, which never waits: the connection's send queue is at
// its bound, or the connection to the instance is still being dialled.
inline constexpr errors::Node kSendQueueFull{"client send queue is full"};
inline constinit const errors::Error ErrSendQueueFull{&kSendQueueFull};
inline constexpr errors::Node kDialing{"connection is still dialling"};
inline constinit const errors::Error ErrDialing{&kDialing};

}  // namespace morvex
