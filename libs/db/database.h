#pragma once
// A general helper over a SQL connection pool: plain statements, rows as maps
// of texts, rows filled into records (Query2), stored-procedure calls and a
// background statement queue. Arguments are bound to "?" placeholders, never
// spliced into the text.
//
//   libs::db::Database d{"mysql", libs::db::WrapPool(sharesrv::db::Engine())};
//   auto [row, err] = d.SelectOne("SELECT `name` FROM t WHERE `id`=?", 7);
//   auto [n, uerr] = d.Update("UPDATE t SET `name`=? WHERE `id`=?", "x", 7);
//
// Threads: as safe as the pool; every method may run concurrently.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libs/db/one_row.h"
#include "libs/db/query2.h"
#include "libs/db/sql_pool.h"
#include "libs/errors/error.h"
#include "libs/utils/strconv.h"

namespace libs::db {

using libs::utils::Atoi;
using libs::utils::Atoi64;

// The first row of a statement; the statement's error, or "no rows", comes
// back from Scan.
class RowResult {
 public:
  RowResult(Row row, errors::Error err) : row_(std::move(row)), err_(std::move(err)) {}

  template <typename... T>
  errors::Error Scan(T&... dest) const {
    if (err_) return err_;
    return row_.Scan(dest...);
  }
  const errors::Error& Err() const { return err_; }

 private:
  Row row_;
  errors::Error err_;
};

// Procedure names are identifiers: letters, digits, '_' and '.', at most this long.
inline constexpr size_t kMaxProcNameLen = 64;

// "?" count times, joined by ","; empty for 0.
std::string GetProcPlaceholder(size_t count);

struct Database {
  std::string Type;             // the kind of database, for the caller's use
  std::shared_ptr<SQLPool> DB;  // the pool every statement runs on

  void Close();

  template <typename... A>
  errors::Result<ExecResult> Exec(std::string_view query, const A&... args) {
    return ExecArgs(query, Bind(args...));
  }
  template <typename... A>
  errors::Result<Rows> Query(std::string_view query, const A&... args) {
    return QueryArgs(query, Bind(args...));
  }
  template <typename... A>
  RowResult QueryRow(std::string_view query, const A&... args) {
    return QueryRowArgs(query, Bind(args...));
  }
  // Affected rows, or -1 with the error.
  template <typename... A>
  errors::Result<int64_t> Update(std::string_view query, const A&... args) {
    return UpdateArgs(query, Bind(args...));
  }
  template <typename... A>
  errors::Result<int64_t> Delete(std::string_view query, const A&... args) {
    return UpdateArgs(query, Bind(args...));
  }
  // The generated id, or -1 with the error.
  template <typename... A>
  errors::Result<int64_t> Insert(std::string_view query, const A&... args) {
    return InsertArgs(query, Bind(args...));
  }
  // Every row as texts (NULL is the empty text); no rows and the error on failure.
  template <typename... A>
  errors::Result<Results> Select(std::string_view query, const A&... args) {
    return SelectArgs(query, Bind(args...));
  }
  // The first row of Select; an empty row and no error when there is none.
  template <typename... A>
  errors::Result<OneRow> SelectOne(std::string_view query, const A&... args) {
    return SelectOneArgs(query, Bind(args...));
  }
  // Fills the target list of records from the rows; on a query error the
  // list stays as it was.
  template <typename... A>
  errors::Error Query2(std::string_view query, const Target& target, const A&... args) {
    return Query2Args(query, target, Bind(args...));
  }
  // Appends the statement to the package queue and returns at once; the
  // worker runs it later and drops its result. A full or stopped queue
  // refuses it with a warning.
  template <typename... A>
  void Queue(std::string_view query, const A&... args) {
    QueueArgs(query, Bind(args...));
  }

  // Stored procedures: "EXEC <name> ?,?,…". A name that is not an identifier
  // fails before any statement runs.
  template <typename... A>
  errors::Result<int64_t> ExecProc(std::string_view name, const A&... args) {
    return ExecProcArgs(name, Bind(args...));
  }
  template <typename... A>
  errors::Error GetExecProcErr(std::string_view name, const A&... args) {
    return ExecProcArgs(name, Bind(args...)).second;
  }
  template <typename... A>
  errors::Result<Rows> ProcQuery(std::string_view name, const A&... args) {
    auto [text, err] = ProcText(name, sizeof...(A));
    if (err) return {Rows{}, err};
    return QueryArgs(text, Bind(args...));
  }
  template <typename... A>
  RowResult ProcQueryRow(std::string_view name, const A&... args) {
    auto [text, err] = ProcText(name, sizeof...(A));
    if (err) return RowResult(Row(), err);
    return QueryRowArgs(text, Bind(args...));
  }
  template <typename... A>
  errors::Result<Results> ProcSelect(std::string_view name, const A&... args) {
    auto [text, err] = ProcText(name, sizeof...(A));
    if (err) return {Results{}, err};
    return SelectArgs(text, Bind(args...));
  }
  template <typename... A>
  errors::Result<OneRow> ProcSelectOne(std::string_view name, const A&... args) {
    auto [text, err] = ProcText(name, sizeof...(A));
    if (err) return {OneRow{}, err};
    return SelectOneArgs(text, Bind(args...));
  }
  // The first row as (status, message); -99 and the error's text when it
  // does not scan.
  struct Status {
    int64_t status = 0;
    std::string message;
  };
  template <typename... A>
  Status ProcStatus(std::string_view name, const A&... args) {
    return StatusOf(ProcQueryRow(name, args...));
  }

  // The argument-list forms the templates above call.
  errors::Result<ExecResult> ExecArgs(std::string_view query, std::span<const Value> args);
  errors::Result<Rows> QueryArgs(std::string_view query, std::span<const Value> args);
  RowResult QueryRowArgs(std::string_view query, std::span<const Value> args);
  errors::Result<int64_t> UpdateArgs(std::string_view query, std::span<const Value> args);
  errors::Result<int64_t> InsertArgs(std::string_view query, std::span<const Value> args);
  errors::Result<Results> SelectArgs(std::string_view query, std::span<const Value> args);
  errors::Result<OneRow> SelectOneArgs(std::string_view query, std::span<const Value> args);
  errors::Error Query2Args(std::string_view query, const Target& target,
                           std::span<const Value> args);
  void QueueArgs(std::string_view query, std::span<const Value> args);
  errors::Result<int64_t> ExecProcArgs(std::string_view name, std::span<const Value> args);
  // "EXEC <name> <placeholders>", or the error for a name that is not an identifier.
  static errors::Result<std::string> ProcText(std::string_view name, size_t argc);
  static Status StatusOf(const RowResult& row);

 private:
  template <typename... A>
  static std::vector<Value> Bind(const A&... args) {
    return std::vector<Value>{Value(args)...};
  }
};

}  // namespace libs::db
