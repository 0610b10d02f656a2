#pragma once
// One MySQL connection driven through the non-blocking Connector/C API, so
// every network wait honours the call's deadline. A connection serves one
// call at a time; the pool hands it out and takes it back.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/db/deadline.h"
#include "pkg/db/reply_wait.h"
#include "pkg/db/row.h"
#include "pkg/db/value.h"
#include "pkg/task/fd_wait.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace sharesrv::db {

// Bounds of every network wait of a connection, deadline or not: a server
// that stops answering fails the call after these instead of holding it.
// The connector counts them in whole seconds (rounded up, at least 1).
inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};
inline constexpr std::chrono::seconds kDefaultReadTimeout{30};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{30};
// Longest a statement waits for a row lock another session holds before the
// server refuses it with "Lock wait timeout exceeded" (the session's
// innodb_lock_wait_timeout). A refused statement certainly did not apply,
// unlike one cut off by a client deadline, so it bounds the writers that
// must know their outcome; the server's own default is 50 s.
inline constexpr std::chrono::seconds kDefaultLockWaitTimeout{2};

// Where and as whom to connect. The password stays in here: nothing prints
// this record.
struct ConnConfig {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  // Date and time columns read as time values (else as text).
  bool parse_time = false;
  // Default: kDefaultConnectTimeout. TCP connect and the server's greeting.
  std::chrono::seconds connect_timeout = kDefaultConnectTimeout;
  // Default: kDefaultReadTimeout. Longest wait for one read from the server,
  // so also the longest a single statement may run.
  std::chrono::seconds read_timeout = kDefaultReadTimeout;
  // Default: kDefaultWriteTimeout. Longest wait for one write to the server.
  std::chrono::seconds write_timeout = kDefaultWriteTimeout;
  // Default: kDefaultLockWaitTimeout, set on every session at connect; 0
  // keeps the server's own. Whole seconds.
  std::chrono::seconds lock_wait_timeout = kDefaultLockWaitTimeout;
};

// Rows changed by a statement and the id it generated.
//
// Connections keep the server's default count (no CLIENT_FOUND_ROWS): an
// UPDATE that finds a row but writes its own values back affects none.
// The rows an UPDATE found are not reported: the server says so only in
// its statement info, a text in the server's language. A caller that must
// tell "found" from "changed" writes only values that differ from those it
// read (then the two counts agree), or looks the row up.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Connects (utf8mb4, TCP) within the deadline.
  static errors::Result<std::unique_ptr<Conn>> Open(const ConnConfig& cfg, Deadline deadline);

  // Outcome of one statement.
  struct Outcome {
    errors::Error err;
    // The failure came before the server could have run the statement (the
    // connection was found dead while preparing or sending), so the call
    // may be repeated on another connection.
    bool retry_safe = false;
  };

  // Prepares (or reuses the prepared form of) `sql`, binds `args` to its
  // placeholders, runs it and stores every row it returns in `rows` (when
  // given) and its counts in `result` (when given).
  Outcome Run(Deadline deadline, std::string_view sql, std::span<const Value> args, Rows* rows,
              ExecResult* result);

  // A round trip to the server.
  errors::Error Ping(Deadline deadline);

  // Whether an idle connection still looks usable: the server has not
  // closed it (an idle connection has nothing to read). A poll() of the
  // socket, unless the calling task's present run is the one that handed
  // the connection back (MarkIdle): that run has not suspended since, so
  // it has learnt nothing of the world since the connection's last
  // statement, and a close it could not see then is one it cannot know of
  // now; such a close fails the statement, as one just after the poll
  // would (pkg/task/run_stamp.h). A close the caller may know of (a KILL it
  // waited for, a restart it heard of) came to it through a suspension, so
  // it is polled for. A statement back to back with the last one, on the
  // same task, costs no system call here.
  bool Alive() const;
  // The connection went idle, handed back by the run of task::RunStamp()
  // `run` (0: off a task).
  void MarkIdle(uint64_t run) { idle_run_ = run; }
  // The run that last handed it back.
  uint64_t IdleRun() const { return idle_run_; }
  // A broken or abandoned connection must not go back to the pool.
  bool Broken() const { return broken_; }
  // The server's id of this connection.
  uint64_t ThreadId() const;
  // The event loop its socket is registered with (null before any wait on
  // a task): waits there wake a task of that loop without a thread hop.
  const void* Loop() const { return watch_.Loop(); }

 private:
  explicit Conn(MYSQL* m, bool parse_time) : m_(m), parse_time_(parse_time) {}

  // Runs one non-blocking call to its end. False when the deadline passed,
  // leaving the call unfinished and the connection abandoned.
  template <typename Start, typename Cont>
  bool Drive(Deadline deadline, Start&& start, Cont&& cont);
  int WaitFor(int status, Deadline deadline);
  int WaitOnTask(int status, Deadline deadline);

  MYSQL_STMT* CachedStmt(std::string_view sql);
  void CacheStmt(std::string_view sql, MYSQL_STMT* stmt);
  void DropStmt(MYSQL_STMT* stmt);
  errors::Error StmtError(MYSQL_STMT* stmt);
  errors::Error FetchRows(Deadline deadline, MYSQL_STMT* stmt, Rows* rows);
  errors::Error DrainResults(Deadline deadline, MYSQL_STMT* stmt);
  errors::Error Abandon();

  MYSQL* m_ = nullptr;
  bool parse_time_ = false;
  bool broken_ = false;
  bool connected_ = false;  // the handshake finished
  uint64_t idle_run_ = 0;   // see MarkIdle
  // Its reads are gated (reply_wait.h): on a task a reply is read once
  // its wait says the socket is readable, not tried first.
  bool gated_ = false;
  detail::ReplyWait reply_wait_;
  task::FdWatch watch_;     // the socket's registration, for waits on tasks
  // Prepared statements by text, most recently used first.
  std::list<std::pair<std::string, MYSQL_STMT*>> stmts_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator>
      stmt_index_;
  // Statements that must be freed only after the connection is closed.
  std::vector<MYSQL_STMT*> orphans_;
};

}  // namespace sharesrv::db
