/*
 * Runs statements on the shared pool and shapes their results into counts, ids, text rows, records
 * or a status. The calls are layered: the row forms go through QueryArgs and the write forms
 * through ExecArgs, where a missing pool becomes an error. Procedure calls first build their text
 * from a checked name and then take the same paths. Queued statements go to the package queue
 * instead and report nothing to the caller.
 */
#include "libs/db/database.h"

#include <fmt/format.h>

#include "libs/db/queue.h"
#include "pkg/log/log.h"

namespace libs::db {
namespace {

// The node is static because the error is made from its address and outlives this call.
errors::Error NoPool() {
  static constexpr errors::Node node{"db: no connection pool"};
  return errors::Error(&node);
}

constexpr errors::Node kNotPointer{"is not pointer"};
constexpr errors::Node kNotSlice{"is not slice pointer"};
constexpr errors::Node kNotStructSlice{"is not struct slice pointer"};

// The name goes into the statement as text, since it is not bound like an argument; this check
// keeps spaces, quotes and semicolons out. "dbo.sp_add" passes, "sp name" does not.
bool IsProcName(std::string_view name) {
  if (name.empty() || name.size() > kMaxProcNameLen) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

OneRow ToOneRow(const Row& row) {
  OneRow out;
  const auto& cols = row.Columns();
  for (size_t i = 0; i < row.Size(); i++) out.Set(cols[i], row.Text(i).value_or(std::string()));
  return out;
}

}  // namespace

namespace detail {

std::optional<std::string> RawText(const sharesrv::db::Row& row, size_t i) {
  return row.Text(i);
}

}  // namespace detail

errors::Error Target::Check() const {
  switch (kind_) {
    case Kind::kRecords:
      return {};
    case Kind::kNotPointer:
      return errors::Error(&kNotPointer);
    case Kind::kNotSlice:
      return errors::Error(&kNotSlice);
    case Kind::kNotStructSlice:
      return errors::Error(&kNotStructSlice);
  }
  // Reached only for a kind outside the cases above.
  return errors::Error(&kNotPointer);
}

std::string GetProcPlaceholder(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; i++) out += i == 0 ? "?" : ",?";
  return out;
}

void Database::Close() {
  if (DB) DB->Close();
}

errors::Result<ExecResult> Database::ExecArgs(std::string_view query, std::span<const Value> args) {
  if (!DB) return {ExecResult{}, NoPool()};
  return DB->Exec(query, args);
}

errors::Result<Rows> Database::QueryArgs(std::string_view query, std::span<const Value> args) {
  if (!DB) return {Rows{}, NoPool()};
  return DB->Query(query, args);
}

// Takes the first row of the full result; the query gets no LIMIT here. No rows becomes ErrNoRows,
// unlike SelectOneArgs, which gives an empty row and no error.
RowResult Database::QueryRowArgs(std::string_view query, std::span<const Value> args) {
  auto [rows, err] = QueryArgs(query, args);
  if (err) return RowResult(Row(), err);
  if (rows.empty()) return RowResult(Row(), sharesrv::db::ErrNoRows);
  return RowResult(std::move(rows.front()), {});
}

errors::Result<int64_t> Database::UpdateArgs(std::string_view query, std::span<const Value> args) {
  auto [res, err] = ExecArgs(query, args);
  // -1 tells a failure from a statement that matched no rows, which gives 0. Delete comes through
  // here too.
  if (err) return {-1, err};
  return {res.rows_affected, {}};
}

errors::Result<int64_t> Database::InsertArgs(std::string_view query, std::span<const Value> args) {
  auto [res, err] = ExecArgs(query, args);
  if (err) return {-1, err};
  return {res.last_insert_id, {}};
}

errors::Result<Results> Database::SelectArgs(std::string_view query, std::span<const Value> args) {
  auto [rows, err] = QueryArgs(query, args);
  if (err) return {Results{}, err};
  Results out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ToOneRow(row));
  return {std::move(out), {}};
}

errors::Result<OneRow> Database::SelectOneArgs(std::string_view query,
                                               std::span<const Value> args) {
  auto [rows, err] = SelectArgs(query, args);
  if (err) return {OneRow{}, err};
  if (rows.empty()) return {OneRow{}, {}};
  return {std::move(rows.front()), {}};
}

errors::Error Database::Query2Args(std::string_view query, const Target& target,
                                   std::span<const Value> args) {
  // The target is checked before the query, so a wrong one runs no statement. Fill comes only
  // after a successful query, which is what leaves the caller's list untouched on failure.
  if (auto err = target.Check()) return err;
  auto [rows, err] = QueryArgs(query, args);
  if (err) return err;
  target.Fill(rows);
  return {};
}

// The item owns copies of the text and the arguments, because args points into a temporary list
// that is gone when Queue returns. It also shares ownership of the pool, which stays alive until
// the item is done.
void Database::QueueArgs(std::string_view query, std::span<const Value> args) {
  QueueList* queue = PackageQueue();
  if (queue == nullptr || !DB) {
    sharesrv::log::Warnw("db queue not started, statement dropped", "query", query);
    return;
  }
  (void)queue->Push(
      QueueItem{DB, std::string(query), std::vector<Value>(args.begin(), args.end())});
}

errors::Result<std::string> Database::ProcText(std::string_view name, size_t argc) {
  if (!IsProcName(name)) {
    return {std::string(), errors::New(fmt::format(
                               "invalid procedure name (letters, digits, '_' and '.', at most {})",
                               kMaxProcNameLen))};
  }
  // Three arguments give "EXEC dbo.sp_add ?,?,?"; none leaves a space after the name.
  return {fmt::format("EXEC {} {}", name, GetProcPlaceholder(argc)), {}};
}

// Placeholders are counted from args, so text and bound values match. Errors give 0 here, not the
// -1 of UpdateArgs and InsertArgs.
errors::Result<int64_t> Database::ExecProcArgs(std::string_view name, std::span<const Value> args) {
  auto [text, terr] = ProcText(name, args.size());
  if (terr) return {0, terr};
  auto [res, err] = ExecArgs(text, args);
  if (err) return {0, err};
  // The generated id when the call made one, else the rows it touched.
  return {res.last_insert_id != 0 ? res.last_insert_id : res.rows_affected, {}};
}

Database::Status Database::StatusOf(const RowResult& row) {
  Status st;
  // Scan also returns an error stored in the row, so a refused name, a failed query and an empty
  // result all end up as -99. A fresh Status is returned, dropping anything scanned before the
  // failure.
  if (auto err = row.Scan(st.status, st.message)) return Status{-99, err.Text()};
  return st;
}

}  // namespace libs::db
