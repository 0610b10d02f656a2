/*
 * Exercises the package's connection texts and its set of named pools, the latter against a real
 * MySQL server shared by the whole test program. The text cases need no server: they form a
 * connection text, read it back and look for password leaks. The server cases go through Init,
 * then look at the outcome from two sides: the pools and options the package reports, and the
 * connections the server itself lists, read through a separate probe pool. Pools and options
 * outlive a single Init call, so the fixture clears both around each case.
 */
#include "pkg/db/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "testing/mysqld/mysqld.h"

namespace sharesrv::db {
namespace {

using testkit::MysqlServer;

// Connections of the test login that the server still counts.
int64_t ServerConnections(Pool& probe) {
  // Leaves out only the connection running this query. A second connection of the probe would be
  // counted, so the probe has to be limited to one.
  auto [row, err] = probe.QueryRow(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER=? AND ID<>CONNECTION_ID()",
      MysqlServer::Shared().user());
  EXPECT_FALSE(err) << err.Text();
  // -1 equals no real count, so an unreadable value keeps WaitConnections polling instead of
  // passing for zero.
  return row.Int(0).value_or(-1);
}

// Waits until the server counts `want` connections of the test login
// besides the probe's own (closing is seen by the server a moment later).
bool WaitConnections(Pool& probe, int64_t want) {
  // 200 tries with 25 ms between them give the server at least 5 seconds before the wait is given
  // up.
  for (int i = 0; i < 200; ++i) {
    if (ServerConnections(probe) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Fixture for cases that call Init. Each starts with no pools, no remembered options and no
// connections of the test login on the server except the probe's.
class InitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& s = MysqlServer::Shared();
    ASSERT_EQ(s.CreateDatabase("share"), "");
    ASSERT_EQ(s.CreateDatabase("share_log"), "");
  }
  void SetUp() override {
    // Options add up over Init calls, so a database name left by an earlier case would let an Init
    // without one succeed.
    Close();
    ResetOptForTest();
    probe_ = std::make_unique<Pool>(MysqlServer::Shared().Config(""));
    probe_->SetMaxOpen(1);
    // Connections closed by earlier cases leave the server's list a moment
    // later; start from none, so that counts below are this case's own.
    ASSERT_TRUE(WaitConnections(*probe_, 0));
  }
  void TearDown() override {
    // Also runs after a failed ASSERT, so a case that stops halfway leaves no pools to the next.
    Close();
    ResetOptForTest();
  }

  const MysqlServer& server() { return MysqlServer::Shared(); }
  std::unique_ptr<Pool> probe_;
};

TEST(ConnTextTest, FormsAndReadsBack) {
  const std::map<std::string, std::string> parse_time = {{"parseTime", "True"}};
  struct Case {
    std::string user, password, host, name;
    std::map<std::string, std::string> params;
    std::string text;
  };
  const Case cases[] = {
      {"user", "password", "host:3306", "share", parse_time,
       "user:password@tcp(host:3306)/share?parseTime=True"},
      {"user", "password", "host:3306", "share_log", parse_time,
       "user:password@tcp(host:3306)/share_log?parseTime=True"},
      {"u", "pw9", "10.0.0.5:3307", "share", {}, "u:pw9@tcp(10.0.0.5:3307)/share"},
      // Passwords may hold the separators; the last '@' ends them.
      {"u", "a:b@c/d", "db:3306", "share", parse_time,
       "u:a:b@c/d@tcp(db:3306)/share?parseTime=True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = ConnText(c.user, c.password, c.host, c.name, c.params);
    EXPECT_EQ(text, c.text);
    std::string redacted = RedactedConnText(c.user, c.host, c.name, c.params);
    EXPECT_EQ(redacted.find(c.password), std::string::npos);
    EXPECT_NE(redacted.find("***"), std::string::npos);

    auto [cfg, err] = ParseConnText(text);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.user, c.user);
    EXPECT_EQ(cfg.password, c.password);
    EXPECT_EQ(cfg.database, c.name);
    EXPECT_EQ(cfg.host + ":" + std::to_string(cfg.port), c.host);
    // The only parameter these cases use is parseTime=True, so having any parameter means the flag
    // is on.
    EXPECT_EQ(cfg.parse_time, !c.params.empty());
  }
}

TEST(ConnTextTest, MalformedTextsFailWithoutThePassword) {
  const char* texts[] = {
      "u:secret-pw@tcp(host:3306)",             // no database part
      "u:secret-pw@tcp(host:3306/share",        // unterminated address
      "u:secret-pw@udp(host:3306)/share",       // unknown network
      "u:secret-pw@tcp(host:99999)/share",      // bad port
      "u:secret-pw@tcp(host)/share?parseTime",  // parameter without value
      "u:secret-pw@tcp(host)/share?parseTime=maybe",
      "u:secret-pw@tcp(host)/share?charset=latin1",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto [cfg, err] = ParseConnText(text);
    ASSERT_TRUE(err);
    // The error must describe the fault without quoting the text it was given, as that holds the
    // password.
    EXPECT_EQ(err.Text().find("secret-pw"), std::string::npos) << err.Text();
  }
  // A host without a port takes 3306.
  auto [cfg, err] = ParseConnText("u:p@tcp(db.local)/share");
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.host, "db.local");
  EXPECT_EQ(cfg.port, 3306u);
}

TEST_F(InitTest, OpensOnePoolPerDatabaseInOrder) {
  auto err = Init(server().Addr(), server().user(), server().password(), DB({"share", "share_log"}),
                  ParseTime());
  ASSERT_FALSE(err) << err.Text();

  auto first = Engine();
  auto second = Engine("share_log");
  // Without a name, Engine returns the pool of the first database listed; comparing the pools
  // themselves shows that it is the same one, not a second pool for share.
  EXPECT_EQ(first, Engine("share"));
  EXPECT_EQ(first->Database(), "share");
  EXPECT_EQ(second->Database(), "share_log");
  EXPECT_TRUE(first->ParseTime());
  EXPECT_TRUE(second->ParseTime());
  // Each pool pinged once and kept its connection.
  EXPECT_EQ(first->Stats().opened, 1);
  EXPECT_EQ(second->Stats().opened, 1);

  for (const char* name : {"share", "share_log"}) {
    auto [row, qerr] = Engine(name)->QueryRow("SELECT DATABASE()");
    ASSERT_FALSE(qerr) << qerr.Text();
    EXPECT_EQ(row.Text(0), name);
  }
  EXPECT_EQ(CurrentOpt().Params, (std::map<std::string, std::string>{{"parseTime", "True"}}));
}

TEST_F(InitTest, OptionsOfLaterCallsAddToEarlierOnes) {
  ASSERT_FALSE(
      Init(server().Addr(), server().user(), server().password(), DB({"share"}), MaxIdle(5)));
  EXPECT_EQ(Engine()->Stats().max_idle, 5);
  // Names no database: the call succeeds because share is remembered from the first one.
  ASSERT_FALSE(Init(server().Addr(), server().user(), server().password(), MaxCons(3)));
  Opt opt = CurrentOpt();
  EXPECT_EQ(opt.DB, std::vector<std::string>{"share"});
  // The option stays 5 as asked. Only the pool lowers its idle limit, from 5 to 3, when its open
  // limit is 3.
  EXPECT_EQ(opt.MaxIdle, 5);
  EXPECT_EQ(opt.MaxCons, 3);
  PoolStats stats = Engine()->Stats();
  EXPECT_EQ(stats.max_open, 3);
  EXPECT_EQ(stats.max_idle, 3);  // never above the open limit
}

TEST_F(InitTest, NonPositiveLimitsKeepTheDefaults) {
  ASSERT_FALSE(Init(server().Addr(), server().user(), server().password(), DB({"share"}),
                    MaxIdle(0), MaxCons(-1)));
  // Given directly to the pool's setters, 0 and -1 would both be stored as 0, which for the open
  // limit means no limit. Init has to leave such values out for the defaults to remain.
  PoolStats stats = Engine()->Stats();
  EXPECT_EQ(stats.max_idle, kDefaultMaxIdle);
  EXPECT_EQ(stats.max_open, kDefaultMaxOpen);
}

TEST_F(InitTest, WithoutDatabaseNameFailsAndOpensNothing) {
  auto err = Init(server().Addr(), server().user(), server().password(), ParseTime());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "must specify at least one database name to connect to");
  // Read once instead of polled: no connection should have been opened, so there is none to wait
  // for.
  EXPECT_EQ(ServerConnections(*probe_), 0);
  // The statement runs in a child process, so neither the exit nor the redirected output touches
  // the test program. The pattern is matched against the child's standard error, hence the dup2.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the logger writes to standard output
        Engine("share");
      },
      ::testing::ExitedWithCode(1), "not connected to the database named share");
}

TEST_F(InitTest, SecondDatabaseFailingClosesBoth) {
  // The order matters: share connects first, so there is an open pool to undo when the second name
  // fails.
  auto err = Init(server().Addr(), server().user(), server().password(),
                  DB({"share", "no_such_db"}), ParseTime());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Unknown database 'no_such_db'"), std::string::npos) << err.Text();
  // The first pool's connection was closed as well.
  EXPECT_TRUE(WaitConnections(*probe_, 0));
  // Engine without a name still resolves to share after the failed Init, but finds no pool under
  // it.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        Engine();
      },
      ::testing::ExitedWithCode(1), "not connected to the database named share");
}

TEST_F(InitTest, WrongPasswordFailsWithoutShowingIt) {
  // Distinctive enough that finding it in the error can only mean the password was copied there.
  const std::string wrong = "not-the-password-7f3a";
  auto err = Init(server().Addr(), server().user(), wrong, DB({"share"}));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Access denied"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find(wrong), std::string::npos) << err.Text();
}

TEST_F(InitTest, CloseForgetsEveryPool) {
  ASSERT_FALSE(
      Init(server().Addr(), server().user(), server().password(), DB({"share", "share_log"})));
  auto kept = Engine("share_log");
  Close();
  // A pool still held by a caller refuses further work.
  auto [rows, err] = kept->Query("SELECT 1");
  EXPECT_EQ(err, ErrClosed);
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        Engine("share_log");
      },
      ::testing::ExitedWithCode(1), "not connected to the database named share_log");
}

}  // namespace
}  // namespace sharesrv::db
