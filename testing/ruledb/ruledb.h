#pragma once
// Test helpers for the rule-data packages: the process pools on a fresh
// schema database of the binary's MariaDB server, a table lock held by
// another session (to make a load wait on the server and run into its
// deadline), a pinned local clock, and counting captured log lines.
//
//   static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaEngine("share"), ""); }
//   testkit::TableLock lock("func");          // loads of `func` now wait
//   ASSERT_TRUE(lock.WaitBlocked("SELECT `tag`"));

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/db/pool.h"
#include "pkg/log/testing.h"

namespace sharesrv::testkit {

// (Re)creates `database` with every table of the schema on the shared test
// server and opens the process pools (db::Engine) on it. Empty on success,
// else the reason.
std::string OpenSchemaEngine(const std::string& database);

// A pool of one connection to the database of db::Engine as the test login.
std::unique_ptr<db::Pool> OneConnectionPool();

// Holds LOCK TABLES <table> WRITE from its own session until released or
// destroyed; statements of other sessions on the table wait meanwhile.
class TableLock {
 public:
  explicit TableLock(const std::string& table);
  ~TableLock() { Release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  bool ok() const { return ok_; }
  // Waits (up to 2 s) until another session's statement beginning with
  // `prefix` is running on the server.
  bool WaitBlocked(std::string_view prefix);
  // The server's id of that session, or 0 when none is running.
  int64_t BlockedSession(std::string_view prefix);
  // Kills another session (its statement fails with a lost connection).
  bool Kill(int64_t session);
  void Release();

 private:
  std::unique_ptr<db::Pool> pool_;
  bool ok_ = false;
};

// The host's zone set to Asia/Shanghai and the process clock pinned to a
// local time, both restored on destruction.
class PinnedLocalClock {
 public:
  explicit PinnedLocalClock(const char* local);
  ~PinnedLocalClock();
  PinnedLocalClock(const PinnedLocalClock&) = delete;
  PinnedLocalClock& operator=(const PinnedLocalClock&) = delete;

  void Set(const char* local);
  // Unix seconds of a local time in the pinned zone.
  static int64_t Unix(const char* local);

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

// How many captured lines contain `text`.
size_t CountLines(const log::CaptureForTest& cap, std::string_view text);

}  // namespace sharesrv::testkit
