#pragma once
// Errors of the MySQL layer. Server and client failures carry the server's
// own text ("Error 1062 (23000): Duplicate entry ..."), so callers can match
// on it; the sentinels below compare by identity.

#include <string_view>

#include "libs/errors/error.h"

namespace sharesrv::db {

// A single-row query found no row.
inline constexpr errors::Node kNoRowsNode{"sql: no rows in result set"};
inline constinit const errors::Error ErrNoRows{&kNoRowsNode};

// The call's deadline passed; its connection was dropped.
inline constexpr errors::Node kDeadlineNode{"context deadline exceeded"};
inline constinit const errors::Error ErrDeadlineExceeded{&kDeadlineNode};

// The pool was closed.
inline constexpr errors::Node kClosedNode{"sql: database is closed"};
inline constinit const errors::Error ErrClosed{&kClosedNode};

// Whether the error reports a violated unique key.
bool IsDuplicateEntry(const errors::Error& err);

// The text of a server or client failure: "Error <code> (<state>): <message>".
errors::Error ServerError(unsigned code, std::string_view sqlstate, std::string_view message);

}  // namespace sharesrv::db
