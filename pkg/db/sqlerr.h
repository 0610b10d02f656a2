#pragma once
// Errors of the MySQL layer. Server and client failures carry the server's
// own text ("Error 1062 (23000): Duplicate entry ..."), for people: that
// text follows the server's lc_messages ("Doppelter Eintrag ..." in German),
// so code never matches on it. The refusals callers act on are told by the
// server's error number instead: a failure with one of the numbers below has
// the matching sentinel as its cause, so errors::Is finds it. The sentinels
// compare by identity.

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

// Server refusals by number. Each refused statement did not apply.
// ER_DUP_ENTRY (1062): the row would violate a unique key.
inline constexpr errors::Node kDuplicateEntryNode{"duplicate key"};
inline constinit const errors::Error ErrDuplicateEntry{&kDuplicateEntryNode};
// ER_LOCK_WAIT_TIMEOUT (1205): a row lock stayed held past the session's
// innodb_lock_wait_timeout; the statement was rolled back.
inline constexpr errors::Node kLockWaitTimeoutNode{"row lock wait timed out"};
inline constinit const errors::Error ErrLockWaitTimeout{&kLockWaitTimeoutNode};
// ER_LOCK_DEADLOCK (1213): the server chose this transaction to break a
// deadlock and rolled it back.
inline constexpr errors::Node kDeadlockNode{"deadlock, rolled back"};
inline constinit const errors::Error ErrDeadlock{&kDeadlockNode};

// The server's error number behind one of the sentinels above in `err`'s
// chain, else 0.
unsigned ServerErrorNumber(const errors::Error& err);

// Whether the error reports a violated unique key (error number 1062).
inline bool IsDuplicateEntry(const errors::Error& err) {
  return errors::Is(err, ErrDuplicateEntry);
}

// A server or client failure: "Error <code> (<state>): <message>", wrapped
// around the sentinel of `code` when it has one (the text then ends in the
// sentinel's words).
errors::Error ServerError(unsigned code, std::string_view sqlstate, std::string_view message);

}  // namespace sharesrv::db
