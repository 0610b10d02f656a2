/*
 * Helpers for tests that load data from the shared database server. OpenSchemaEngine must come
 * before a TableLock, whose own pool copies the database name from the open engine. A test then
 * holds a table, waits until a load shows up in the server's process list, and may kill that
 * session or release the lock. PinnedLocalClock and CountLines work without the database.
 */
#include "testing/ruledb/ruledb.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "pkg/db/db.h"
#include "pkg/time/clock.h"
#include "pkg/time/time.h"
#include "testing/mysqld/mysqld.h"

namespace sharesrv::testkit {

std::string OpenSchemaEngine(const std::string& database) {
  auto& s = MysqlServer::Shared();
  if (std::string err = s.CreateSchemaDatabase(database); !err.empty()) return err;
  // Options from an earlier Init are reset first, as each test suite may open the engine anew.
  db::ResetOptForTest();
  auto err = db::Init(s.Addr(), s.user(), s.password(), db::DB({database}), db::ParseTime());
  return err ? err.Text() : std::string();
}

std::unique_ptr<db::Pool> OneConnectionPool() {
  auto& s = MysqlServer::Shared();
  auto pool = std::make_unique<db::Pool>(s.Config(db::Engine()->Database()));
  // A table lock belongs to the session that took it, so LOCK, UNLOCK and the queries between must
  // share one connection.
  pool->SetMaxOpen(1);
  return pool;
}

TableLock::TableLock(const std::string& table) : pool_(OneConnectionPool()) {
  // The one connection goes back to the pool idle, still holding the lock.
  ok_ = !pool_->Exec(fmt::format("LOCK TABLES `{}` WRITE", table)).second;
}

// Matches on statement text alone, so `prefix` should be long enough not to fit other statements,
// this query included. A failed query also gives 0.
int64_t TableLock::BlockedSession(std::string_view prefix) {
  auto [rows, err] =
      pool_->Query("SELECT `ID` FROM information_schema.PROCESSLIST WHERE LEFT(`INFO`, ?) = ?",
                   static_cast<int64_t>(prefix.size()), std::string(prefix));
  if (err || rows.empty()) return 0;
  return rows[0].Int(0).value_or(0);
}

bool TableLock::WaitBlocked(std::string_view prefix) {
  for (int i = 0; i < 200; ++i) {
    if (BlockedSession(prefix) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool TableLock::Kill(int64_t session) {
  return !pool_->Exec(fmt::format("KILL CONNECTION {}", session)).second;
}

void TableLock::Release() {
  // A successful unlock clears ok_, which makes a second Release, or the destructor after it, do
  // nothing. A failed one leaves ok_ set.
  if (ok_) ok_ = static_cast<bool>(pool_->Exec("UNLOCK TABLES").second);
}

PinnedLocalClock::PinnedLocalClock(const char* local) {
  const char* tz = std::getenv("TZ");
  had_tz_ = tz != nullptr;
  // Copied, because the setenv below may invalidate the pointer from getenv.
  if (had_tz_) saved_tz_ = tz;
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // Comes after the zone change, since the text is parsed as local time.
  Set(local);
}

PinnedLocalClock::~PinnedLocalClock() {
  time::SetNowForTest(nullptr);
  if (had_tz_) {
    ::setenv("TZ", saved_tz_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

void PinnedLocalClock::Set(const char* local) {
  auto tp = time::Time::ParseLocal(local).value().ToTimePoint();
  // The time point is captured by value, so the clock stands still until the next Set.
  time::SetNowForTest([tp] { return tp; });
}

int64_t PinnedLocalClock::Unix(const char* local) {
  return time::Time::ParseLocal(local).value().Unix();
}

size_t CountLines(const log::CaptureForTest& cap, std::string_view text) {
  size_t n = 0;
  // Adds 1 for a matching line, however often the text occurs in it.
  for (const auto& line : cap.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace sharesrv::testkit
