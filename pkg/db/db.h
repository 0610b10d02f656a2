#pragma once
// The process's MySQL pools: one per configured database, opened once by the
// main routine with Init and closed at shutdown with Close. Every rule-data
// statement runs on Engine(), the pool of the first database.
//
//   db::Init("10.0.0.5:3306", user, password, db::DB({"share", "share_log"}),
//            db::ParseTime(), db::MaxIdle(10), db::MaxCons(100));
//   auto [rows, err] = db::Engine()->Query("SELECT `tag`, `conf` FROM func WHERE `mch_id`=?", mch);

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/db/pool.h"

namespace sharesrv::db {

// The MySQL options; Init applies its options to one process-wide value, so
// options of later calls add to those of earlier ones.
struct Opt {
  std::vector<std::string> DB;                // database names; the first is the default
  int MaxIdle = 0;                            // idle connections per pool; 0 or less: default
  int MaxCons = 0;                            // open connections per pool; 0 or less: default
  std::map<std::string, std::string> Params;  // extra connection parameters
  // Connector time-outs of every connection (see ConnConfig); they are no
  // part of the connection text. Default: kDefaultReadTimeout and
  // kDefaultWriteTimeout.
  std::chrono::seconds ReadTimeout = kDefaultReadTimeout;
  std::chrono::seconds WriteTimeout = kDefaultWriteTimeout;
  // Row-lock wait of every session (see ConnConfig); 0: the server's own.
  std::chrono::seconds LockWaitTimeout = kDefaultLockWaitTimeout;
};

using Option = std::function<void(Opt&)>;

Option DB(std::vector<std::string> names);
Option MaxIdle(int n);
Option MaxCons(int n);
// Date and time columns read as time values (UTC).
Option ParseTime();
// Bounds of one read from and one write to the server; values below 1 s
// count as 1 s.
Option ReadTimeout(std::chrono::seconds t);
Option WriteTimeout(std::chrono::seconds t);
// The row-lock wait of every session; 0 keeps the server's own.
Option LockWaitTimeout(std::chrono::seconds t);

// Opens one pool per database name, in order, and pings each once without a
// deadline (bounded by the connector time-outs). On any failure every pool of the call is closed
// and the error is returned. Default limits: kDefaultMaxIdle idle, no open limit.
errors::Error InitWith(const std::string& host, const std::string& user,
                       const std::string& password, std::span<const Option> options);
template <typename... O>
errors::Error Init(const std::string& host, const std::string& user, const std::string& password,
                   O&&... options) {
  const Option list[] = {Option(), Option(std::forward<O>(options))...};
  return InitWith(host, user, password, std::span<const Option>(list).subspan(1));
}

// The pool of the named database, or of the first one when no name is given.
// A database without a pool is a programming error: the process stops with
// "not connected to the database named <name>".
std::shared_ptr<Pool> Engine(std::string_view name = {});

// Closes every pool and forgets it.
void Close();

// The options gathered so far.
Opt CurrentOpt();
// Forgets the gathered options (tests only).
void ResetOptForTest();

// The connection text of a database: "user:password@tcp(host)/name" and the
// parameters ("?parseTime=True"). It holds the password: never log it or put
// it in an error; use RedactedConnText for that.
std::string ConnText(std::string_view user, std::string_view password, std::string_view host,
                     std::string_view name, const std::map<std::string, std::string>& params);
// The same with the password replaced by "***".
std::string RedactedConnText(std::string_view user, std::string_view host, std::string_view name,
                             const std::map<std::string, std::string>& params);

// Reads a connection text back into a pool configuration (host "h:port",
// IPv6 as "[addr]:port", port 3306 when absent; the parameter parseTime).
// Errors name the redacted text, never the password.
errors::Result<ConnConfig> ParseConnText(std::string_view text);

}  // namespace sharesrv::db
