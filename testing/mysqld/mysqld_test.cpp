// The MariaDB test server: the shared server's address, Restart keeping
// port, login and data, and the one-line pool on a fresh schema database.

#include "testing/mysqld/mysqld.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sharesrv::testkit {
namespace {

using namespace std::chrono_literals;

TEST(MysqlServerTest, FreshSchemaPoolHasEveryTableEmpty) {
  auto pool = FreshSchemaPool("fresh_check");
  ASSERT_FALSE(pool->Exec("INSERT INTO players (mch_id, openid) VALUES ('1001', 'o')").second);
  // A second call starts again from empty tables.
  pool = FreshSchemaPool("fresh_check");
  auto [row, err] = pool->QueryRow("SELECT COUNT(*) FROM players");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(row.Int(0), 0);
  auto [tables, terr] = pool->QueryRow(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='fresh_check'");
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_GE(tables.Int(0).value_or(0), 10);
}

TEST(MysqlServerTest, RestartKeepsPortLoginAndData) {
  MysqlServer& s = MysqlServer::Shared();
  EXPECT_EQ(s.Addr(), s.host() + ":" + std::to_string(s.port()));
  auto pool = FreshSchemaPool("restart_check");
  ASSERT_FALSE(pool->Exec("INSERT INTO players (mch_id, openid) VALUES ('1001', 'kept')").second);
  auto [before, berr] = pool->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_FALSE(berr);
  const int port = s.port();

  ASSERT_TRUE(s.Restart()) << s.error();
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.port(), port);
  // The pooled connection died with the server; the pool sees that and
  // opens a new one.
  auto [row, err] = pool->QueryRow(5s, "SELECT COUNT(*) FROM players WHERE openid='kept'");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(row.Int(0), 1);
}

// Pause returns with the server stopped, so that the next command cannot
// be answered; Resume with it running again.
TEST(MysqlServerTest, PauseAndResumeReturnOnceTheServerStoppedAndRuns) {
  MysqlServer& srv = MysqlServer::Shared();
  ASSERT_TRUE(srv.ok()) << srv.error();
  ASSERT_NE(srv.process(), nullptr);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(srv.Pause());
    EXPECT_EQ(ProcessState(srv.process()->pid()), 'T') << "round " << i;
    ASSERT_TRUE(srv.Resume());
    EXPECT_NE(ProcessState(srv.process()->pid()), 'T') << "round " << i;
  }
  EXPECT_EQ(srv.RootExec("SELECT 1"), "");
}

}  // namespace
}  // namespace sharesrv::testkit
