#pragma once
// A pool of connections to one database. Calls are thread-safe; each takes a
// connection for itself (waiting while MaxCons are in use), runs one
// statement with its arguments bound, and gives the connection back unless
// it broke or ran out of time, in which case it is closed and a later call
// opens a new one.
//
// Callers waiting for a connection are served fairly by class (the calling
// task's, see pkg/task/class.h): a connection coming back goes to the
// classes waiting in turn, first come first served within a class, so a
// burst of one request method cannot hold up the statements of another.
// When connections stop opening or break mid-statement, the pool logs one
// warning naming MySQL, its address and the database ("mysql failing"),
// and one entry when the server answers again; the error texts callers get
// stay the server's or the connector's own.
//
// A connection freed while callers wait is handed straight to the one
// whose turn it is; a caller arriving meanwhile never overtakes them.
//
// One class holds at most MaxPerClass of the connections at a time, so a
// burst of one method leaves connections, and room on the database server,
// to the others: a caller whose class is at its cap waits, within its
// deadline, until a connection of its class comes back, while the other
// classes are served past it.
//
//   auto [row, err] = pool->QueryRow(500ms, "SELECT `data` FROM players WHERE `id`=?", id);
//   if (errors::Is(err, db::ErrNoRows)) ...

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "libs/errors/error.h"
#include "pkg/db/conn.h"
#include "pkg/db/deadline.h"
#include "pkg/db/fair_queue.h"
#include "pkg/db/row.h"
#include "pkg/db/sqlerr.h"
#include "pkg/db/value.h"
#include "pkg/log/outage.h"
#include "pkg/task/sync.h"

namespace sharesrv::db {

// Connections kept idle when the options set no MaxIdle.
inline constexpr int kDefaultMaxIdle = 2;
// Open connections allowed when the options set no MaxCons: 0, no limit.
inline constexpr int kDefaultMaxOpen = 0;
// Connections one class may hold when the pool sets no MaxPerClass: half
// the open limit, at least one (none without an open limit). Half leaves
// the other classes as many connections as the busiest one has, so a burst
// of one method neither takes every connection nor runs the database
// server's CPUs at more statements than the pool's others could get.
inline constexpr int kDefaultMaxPerClass = -1;

struct PoolStats {
  int max_open = 0;  // 0: no limit
  int max_idle = 0;
  int max_per_class = 0;  // in force; 0: no cap
  int open = 0;           // idle and in use
  int idle = 0;
  int64_t opened = 0;   // connections opened over the pool's life
  int64_t dropped = 0;  // closed because they broke or ran out of time
  int waiting = 0;      // callers waiting for a connection
};

class Pool {
 public:
  // A pool for `cfg`; no connection is made until the first call.
  explicit Pool(ConnConfig cfg);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { Close(); }

  // Open connections allowed; 0 or less means no limit. Lowers the idle
  // limit to it when needed.
  void SetMaxOpen(int n);
  // Connections kept idle; 0 or less keeps none. Never above the open limit.
  void SetMaxIdle(int n);
  // Connections one class may hold at a time (see task::Class); 0, or the
  // open limit or more, sets no cap; below 0 restores the default (see
  // kDefaultMaxPerClass).
  void SetMaxPerClass(int n);

  // Opens a connection if none is idle and checks that the server answers.
  errors::Error Ping(Deadline deadline = {});

  // Every row of a statement.
  template <typename... A>
  errors::Result<Rows> Query(Deadline deadline, std::string_view sql, const A&... args) {
    const Value values[] = {Value(), Value(args)...};
    return QueryArgs(deadline, sql, std::span<const Value>(values).subspan(1));
  }
  template <typename... A>
  errors::Result<Rows> Query(std::string_view sql, const A&... args) {
    return Query(Deadline(), sql, args...);
  }

  // The first row of a statement, or ErrNoRows.
  template <typename... A>
  errors::Result<Row> QueryRow(Deadline deadline, std::string_view sql, const A&... args) {
    const Value values[] = {Value(), Value(args)...};
    return QueryRowArgs(deadline, sql, std::span<const Value>(values).subspan(1));
  }
  template <typename... A>
  errors::Result<Row> QueryRow(std::string_view sql, const A&... args) {
    return QueryRow(Deadline(), sql, args...);
  }

  // A statement without rows: rows affected and the generated id.
  template <typename... A>
  errors::Result<ExecResult> Exec(Deadline deadline, std::string_view sql, const A&... args) {
    const Value values[] = {Value(), Value(args)...};
    return ExecArgs(deadline, sql, std::span<const Value>(values).subspan(1));
  }
  template <typename... A>
  errors::Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    return Exec(Deadline(), sql, args...);
  }

  errors::Result<Rows> QueryArgs(Deadline deadline, std::string_view sql,
                                 std::span<const Value> args);
  errors::Result<Row> QueryRowArgs(Deadline deadline, std::string_view sql,
                                   std::span<const Value> args);
  errors::Result<ExecResult> ExecArgs(Deadline deadline, std::string_view sql,
                                      std::span<const Value> args);

  // Closes the idle connections now and the busy ones when they come back;
  // later calls fail with ErrClosed.
  void Close();

  PoolStats Stats() const;
  const std::string& Database() const { return cfg_.database; }
  bool ParseTime() const { return cfg_.parse_time; }

 private:
  struct Waiter;

  errors::Result<std::unique_ptr<Conn>> Acquire(Deadline deadline, std::string_view cls,
                                                bool* reused);
  void Release(std::unique_ptr<Conn> conn, std::string_view cls);
  // With mu_ held: what a waiter got, or a connection or slot coming back.
  errors::Error AwaitTurnLocked(std::unique_lock<std::mutex>& lock, Deadline deadline,
                                std::string_view cls, std::unique_ptr<Conn>* conn);
  std::unique_ptr<Conn> PutBackLocked(std::unique_ptr<Conn> conn, std::string_view cls);
  // Hands idle connections and free slots to the waiters in turn.
  void GrantSlotsLocked();
  // On a task, moves one of the most recently returned connections whose
  // socket waits on the task's own event loop to the back of the idle
  // list, where Acquire takes from. Caller holds mu_.
  void PreferLocal();
  int MaxPerClassLocked() const;
  bool BelowCapLocked(std::string_view cls) const;
  void HoldLocked(std::string_view cls);
  void UnholdLocked(std::string_view cls);
  // Feeds the outage log with how a call on `conn` ended.
  void Observe(const Conn& conn, const errors::Error& err);
  errors::Error Run(Deadline deadline, std::string_view sql, std::span<const Value> args,
                    Rows* rows, ExecResult* result);

  const ConnConfig cfg_;
  log::OutageLog outages_;
  mutable std::mutex mu_;
  // Callers waiting for a connection (guarded by mu_), each suspended (a
  // task) or blocked (a thread) on its own condition variable. While any
  // waits whose class is below its cap, no connection is idle and no slot
  // below MaxCons is free: what comes back is handed on at once. Bound: one
  // entry per waiting caller.
  FairQueue waiting_;
  // Connections and slots held, by class; only classes holding any. Bound:
  // one entry per connection open.
  std::map<std::string, int, std::less<>> held_;
  FairQueue::Filter below_cap_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // idle, in use, and slots handed out to be opened
  int max_open_ = kDefaultMaxOpen;
  int max_idle_ = kDefaultMaxIdle;
  int max_per_class_ = kDefaultMaxPerClass;
  bool closed_ = false;
  int64_t opened_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace sharesrv::db
