#include "internal/players/player.h"
#include "internal/players/round_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "libs/utils/rand.h"
#include "pkg/db/db.h"
#include "pkg/log/testing.h"
#include "pkg/time/clock.h"
#include "testing/mysqld/mysqld.h"

namespace sharesrv::players {
namespace {

using namespace std::chrono_literals;
using testkit::MysqlServer;

class PlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& s = MysqlServer::Shared();
    ASSERT_EQ(s.CreateSchemaDatabase("share"), "");
    db::ResetOptForTest();
    auto err = db::Init(s.Addr(), s.user(), s.password(), db::DB({"share"}), db::ParseTime());
    ASSERT_FALSE(err) << err.Text();
  }
  static void TearDownTestSuite() { db::Close(); }

  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    SetNow("2024-03-05 10:00:00");
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
  }
  void TearDown() override {
    time::SetNowForTest(nullptr);
    if (had_tz_) {
      ::setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  static void SetNow(const char* local) {
    auto tp = time::Time::ParseLocal(local).value().ToTimePoint();
    time::SetNowForTest([tp] { return tp; });
  }

  static db::Row StoredRow(const std::string& mch, const std::string& openid) {
    auto [row, err] = db::Engine()->QueryRow(
        "SELECT `id`, `data`, `update` FROM players WHERE `mch_id`=? AND `openid`=?", mch, openid);
    EXPECT_FALSE(err) << err.Text();
    return row;
  }

  // Statements the server has run so far, counting this look itself.
  static int64_t Executed() {
    auto [row, err] = db::Engine()->QueryRow(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
        "WHERE VARIABLE_NAME='COM_STMT_EXECUTE'");
    EXPECT_FALSE(err) << err.Text();
    return row.Int(0).value_or(-1);
  }

  static int64_t CountRows() {
    auto [row, err] = db::Engine()->QueryRow("SELECT COUNT(*) FROM players");
    EXPECT_FALSE(err) << err.Text();
    return row.Int(0).value_or(-1);
  }

  bool had_tz_ = false;
  std::string saved_tz_;
};

// A missing row stays "nothing stored", wrapped with context or not, so a
// new player's counts are saved; any other failure leaves them unknown.
TEST(ReadFailed, AMissingRowIsRecognisedThroughContext) {
  const struct {
    const char* name;
    errors::Error err;
    bool failed;
  } cases[] = {
      {"read", errors::Error{}, false},
      {"no row", db::ErrNoRows, false},
      {"no row, wrapped", errors::Wrap(db::ErrNoRows, "mysql players"), false},
      {"no row, wrapped twice", errors::Wrap(errors::Wrap(db::ErrNoRows, "a"), "b"), false},
      {"deadline", db::ErrDeadlineExceeded, true},
      {"deadline, wrapped", errors::Wrap(db::ErrDeadlineExceeded, "mysql players"), true},
      {"same text, other error", errors::New(std::string(db::ErrNoRows.Message())), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFailed(c.err), c.failed) << c.name;
}

TEST_F(PlayerTest, NewPlayerIsInsertedThenUpdatedInPlace) {
  Player p("1001", "o-abc");
  EXPECT_EQ(p.GetPlayerData(500ms), db::ErrNoRows);
  EXPECT_TRUE(p.Saveable());  // a missing row is nothing to overwrite
  p.Data.ShareToGroup = 1;
  ASSERT_FALSE(p.Save());
  EXPECT_GT(p.ID, 0);
  const int64_t id = p.ID;

  // The stored document is the record's exact JSON, stamped with now.
  db::Row row = StoredRow("1001", "o-abc");
  EXPECT_EQ(row.Int("id"), id);
  EXPECT_EQ(row.Text("data"), p.Data.MarshalJSON());
  EXPECT_EQ(row.Text("update"), "2024-03-05 10:00:00");
  EXPECT_EQ(p.Data.UpdateTime.String(), "2024-03-05 10:00:00");

  // A later request reads the row and saves it again: same row, updated.
  SetNow("2024-03-05 11:30:00");
  Player again("1001", "o-abc");
  ASSERT_FALSE(again.GetPlayerData(500ms));
  EXPECT_EQ(again.ID, id);
  EXPECT_EQ(again.UpdateTime, "2024-03-05 10:00:00");
  EXPECT_EQ(again.Data.ShareToGroup, 1);
  again.Data.ShareToGroup = 2;
  ASSERT_FALSE(again.Save());
  EXPECT_EQ(again.ID, id);
  EXPECT_EQ(CountRows(), 1);
  row = StoredRow("1001", "o-abc");
  EXPECT_EQ(row.Int("id"), id);
  EXPECT_EQ(row.Text("update"), "2024-03-05 11:30:00");
  PlayerData stored;
  ASSERT_FALSE(stored.UnmarshalJSON(row.Text("data").value()));
  EXPECT_EQ(stored.ShareToGroup, 2);
  EXPECT_EQ(stored.UpdateTime.String(), "2024-03-05 11:30:00");

  // Open ids are told apart byte for byte, and per merchant.
  Player other("1001", "O-ABC");
  EXPECT_EQ(other.GetPlayerData(500ms), db::ErrNoRows);
  Player elsewhere("1002", "o-abc");
  EXPECT_EQ(elsewhere.GetPlayerData(500ms), db::ErrNoRows);
}

TEST_F(PlayerTest, NewDayZeroesTodaysCountersOnRead) {
  SetNow("2024-03-04 23:59:00");
  Player p("1001", "o-day");
  p.Data.ShareToTimeline = 9;
  p.Data.ShareToTimelineDays = 4;
  p.Data.TodayShareToTimeline = 3;
  p.Data.TodayAD = 2;
  p.Data.ShareRejectCount = 5;
  p.Data.FissionUserShareCount = 7;
  p.Data.FuncStatusMap["share_ok"] = {2, 1709567940};
  ASSERT_FALSE(p.Save());

  SetNow("2024-03-05 00:00:10");
  Player today("1001", "o-day");
  ASSERT_FALSE(today.GetPlayerData(500ms));
  EXPECT_EQ(today.Data.TodayShareToTimeline, 0);
  EXPECT_EQ(today.Data.TodayAD, 0);
  EXPECT_EQ(today.Data.ShareRejectCount, 0);
  EXPECT_EQ(today.Data.ShareToTimeline, 9);
  EXPECT_EQ(today.Data.ShareToTimelineDays, 4);
  EXPECT_EQ(today.Data.FissionUserShareCount, 7);
  EXPECT_EQ(today.Data.FuncStatusMap.at("share_ok"), (FuncStatus{2, 1709567940}));
  // The stamp stays until the next save.
  EXPECT_EQ(today.Data.UpdateTime.String(), "2024-03-04 23:59:00");

  // Later the same day nothing is reset.
  today.Data.TodayAD = 1;
  ASSERT_FALSE(today.Save());
  SetNow("2024-03-05 23:00:00");
  Player later("1001", "o-day");
  ASSERT_FALSE(later.GetPlayerData(500ms));
  EXPECT_EQ(later.Data.TodayAD, 1);
}

TEST_F(PlayerTest, UnreadableStampResetsOnEveryReadUntilSaved) {
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO players(`mch_id`,`openid`,`data`,`update`) VALUES(?,?,?,?)",
                          "1001", "o-stamp", R"({"up":"yesterday","t_ad":5,"ad":8})",
                          "2024-03-05 09:00:00")
                   .second);
  for (int i = 0; i < 2; ++i) {
    Player p("1001", "o-stamp");
    ASSERT_FALSE(p.GetPlayerData(500ms));
    EXPECT_EQ(p.Data.TodayAD, 0);
    EXPECT_EQ(p.Data.AD, 8);
    EXPECT_TRUE(p.Data.UpdateTime.IsZero());
    if (i == 1) {
      p.Data.TodayAD = 3;
      ASSERT_FALSE(p.Save());
    }
  }
  Player p("1001", "o-stamp");
  ASSERT_FALSE(p.GetPlayerData(500ms));
  EXPECT_EQ(p.Data.TodayAD, 3);
}

TEST_F(PlayerTest, KeysThatCannotBeStoredMakeNoQuery) {
  db::Pool status(MysqlServer::Shared().Config(""));
  auto executed = [&] {
    auto [row, err] = status.QueryRow(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
        "WHERE VARIABLE_NAME='COM_STMT_EXECUTE'");
    EXPECT_FALSE(err) << err.Text();
    return row.Int(0).value_or(-1);
  };
  std::string wide_openid;  // 128 characters of three bytes: fits
  for (int i = 0; i < 128; ++i) wide_openid += "中";
  struct Case {
    std::string mch, openid;
    errors::Error want;
  };
  const Case cases[] = {
      {"1001", "", errOpenIDEmpty},
      {"1001", std::string(129, 'o'), errOpenIDTooLong},
      {"1001", wide_openid + "x", errOpenIDTooLong},
      {std::string(65, '1'), "o-long", errMchIDTooLong},
      // Bytes that start no character: too long by their number alone.
      {"1001", std::string(1 << 20, '\x80'), errOpenIDTooLong},
      {std::string(257, '\x80'), "o-long", errMchIDTooLong},
  };
  EXPECT_EQ(errOpenIDEmpty.Text(), "openid can not be empty");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mch.substr(0, 80) + "|" + c.openid.substr(0, 80));
    // What reading the counter costs by itself.
    int64_t a = executed();
    int64_t b = executed();
    Player p(c.mch, c.openid);
    EXPECT_EQ(p.GetPlayerData(500ms), c.want);
    EXPECT_EQ(p.Save(), c.want);
    int64_t after = executed();
    EXPECT_EQ(after - b, b - a);
  }
  EXPECT_EQ(CountRows(), 0);

  // The longest keys are stored and read back whole.
  Player longest(std::string(64, '1'), wide_openid);
  longest.Data.AD = 2;
  ASSERT_FALSE(longest.Save());
  Player again(std::string(64, '1'), wide_openid);
  ASSERT_FALSE(again.GetPlayerData(500ms));
  EXPECT_EQ(again.Data.AD, 2);
}

TEST_F(PlayerTest, TrailingSpacesNameAnotherPlayer) {
  Player victim("1001", "victim");
  victim.Data.ShareToGroup = 7;
  ASSERT_FALSE(victim.Save());
  const std::string stored = StoredRow("1001", "victim").Text("data").value();

  for (auto [mch, openid] : {std::pair{"1001", "victim "}, {"1001 ", "victim"}}) {
    SCOPED_TRACE(std::string(mch) + "|" + openid);
    Player other(mch, openid);
    EXPECT_EQ(other.GetPlayerData(500ms), db::ErrNoRows);
    EXPECT_EQ(other.Data.ShareToGroup, 0);
    ASSERT_FALSE(other.Save());  // a row of its own
  }
  EXPECT_EQ(CountRows(), 3);
  EXPECT_EQ(StoredRow("1001", "victim").Text("data"), stored);
}

TEST_F(PlayerTest, RecordOfAFailedReadIsNeverSavedOverTheRow) {
  Player stored("1001", "o-lock");
  stored.Data.ShareToFriend = 11;
  stored.Data.FissionUsers = 3;
  ASSERT_FALSE(stored.Save());
  const std::string before = StoredRow("1001", "o-lock").Text("data").value();

  db::Pool locker(MysqlServer::Shared().Config("share"));
  locker.SetMaxOpen(1);  // LOCK TABLES holds for its own connection only
  for (auto timeout : {kReadTimeout, kInviterReadTimeout}) {
    SCOPED_TRACE(timeout.count());
    ASSERT_FALSE(locker.Exec("LOCK TABLES players WRITE").second);
    Player p("1001", "o-lock");
    auto start = std::chrono::steady_clock::now();
    auto err = p.GetPlayerData(timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + 1500ms);
    EXPECT_EQ(err, db::ErrDeadlineExceeded) << err.Text();
    EXPECT_FALSE(p.Saveable());
    // The caller goes on with the empty record; saving it must not replace
    // the stored counters.
    EXPECT_EQ(p.Data.ShareToFriend, 0);
    EXPECT_EQ(p.Save(), errPlayerNotRead);
    ASSERT_FALSE(locker.Exec("UNLOCK TABLES").second);

    EXPECT_EQ(StoredRow("1001", "o-lock").Text("data"), before);
    // A read that succeeds makes the record saveable again.
    ASSERT_FALSE(p.GetPlayerData(500ms));
    EXPECT_TRUE(p.Saveable());
    EXPECT_EQ(p.Data.ShareToFriend, 11);
  }
}

TEST_F(PlayerTest, UndecodableDocumentIsNotSavedOver) {
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO players(`mch_id`,`openid`,`data`,`update`) VALUES(?,?,?,?)",
                          "1001", "o-bad", R"({"ad":4,"stt":"x"})", "2024-03-05 09:00:00")
                   .second);
  log::CaptureForTest capture;
  for (int i = 0; i < 2; ++i) {
    Player p("1001", "o-bad");
    EXPECT_TRUE(p.GetPlayerData(500ms));
    EXPECT_EQ(p.Data.AD, 4);  // read up to the bad value
    EXPECT_EQ(p.Save(), errPlayerNotRead);
  }
  EXPECT_EQ(StoredRow("1001", "o-bad").Text("data"), R"({"ad":4,"stt":"x"})");
  // Every refusal is logged as an error, naming the row.
  int logged = 0;
  for (const std::string& line : capture.Lines()) {
    if (line.find("player data does not decode") == std::string::npos) continue;
    ++logged;
    EXPECT_NE(line.find(R"("lv":"error")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("openid":"o-bad")"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 2);
}

TEST_F(PlayerTest, SaveAtMidnightReadsBackAsADateAndTime) {
  SetNow("2024-03-05 00:00:00");
  Player p("1001", "o-midnight");
  ASSERT_FALSE(p.Save());
  Player again("1001", "o-midnight");
  ASSERT_FALSE(again.GetPlayerData(500ms));
  EXPECT_EQ(again.UpdateTime, "2024-03-05 00:00:00");
}

// ---- compare-and-set saves ----

TEST_F(PlayerTest, SaveOfAStaleRecordIsRefusedAndWritesNothing) {
  struct Case {
    const char* name;
    bool row_first;  // whether the row exists before both reads
  } cases[] = {{"row read by both", true}, {"no row at either read", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
    if (c.row_first) {
      Player seed("1001", "o-cas");
      seed.Data.AD = 1;
      ASSERT_FALSE(seed.Save());
    }
    Player a("1001", "o-cas"), b("1001", "o-cas");
    const errors::Error want_read = c.row_first ? errors::Error{} : db::ErrNoRows;
    ASSERT_EQ(a.GetPlayerData(500ms), want_read);
    ASSERT_EQ(b.GetPlayerData(500ms), want_read);
    a.Data.AD += 10;
    ASSERT_FALSE(a.Save());
    const std::string saved = StoredRow("1001", "o-cas").Text("data").value();
    b.Data.AD += 100;
    // The insert that meets the row is a lost race too, never an update.
    EXPECT_EQ(b.Save(), ErrChanged);
    EXPECT_EQ(StoredRow("1001", "o-cas").Text("data"), saved);
    EXPECT_EQ(CountRows(), 1);
    // The record that saved goes on from what it wrote.
    a.Data.AD += 10;
    EXPECT_FALSE(a.Save());
  }
}

TEST_F(PlayerTest, SaveComparesTheStoredBytesAsTheyAre) {
  // Keys in another order and other spacing than this service writes: the
  // compare-and-set must match these bytes, not a re-encoding of them.
  const std::string foreign = R"({"fsm":{"b":{"v":1,"lt":1},"a":{"v":2,"lt":1}}, "ad":4,"up":""})";
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO players(`mch_id`,`openid`,`data`,`update`) VALUES(?,?,?,?)",
                          "1001", "o-bytes", foreign, "2024-03-05 09:00:00")
                   .second);
  Player p("1001", "o-bytes");
  ASSERT_FALSE(p.GetPlayerData(500ms));
  p.Data.AD++;
  ASSERT_FALSE(p.Save());
  // Saved again within the same second: identical bytes affect no row, yet
  // the row matched and the save went through.
  ASSERT_FALSE(p.Save());
  Player again("1001", "o-bytes");
  ASSERT_FALSE(again.GetPlayerData(500ms));
  EXPECT_EQ(again.Data.AD, 5);
  EXPECT_EQ(again.Data.FuncStatusMap.size(), 2u);
}

TEST_F(PlayerTest, UpdateRerunsOnAFreshRecordWhenAnotherSaveCameFirst) {
  Player seed("1001", "o-upd");
  seed.Data.FissionUsers = 1;
  ASSERT_FALSE(seed.Save());

  Player p("1001", "o-upd");
  ASSERT_FALSE(p.GetPlayerData(500ms));
  std::vector<int32_t> seen;  // FissionUsers each round started from
  auto err = p.Update(kReadTimeout, [&] {
    seen.push_back(p.Data.FissionUsers);
    if (seen.size() == 1) {
      // Another request saves between this round's read and its save.
      Player other("1001", "o-upd");
      EXPECT_FALSE(other.GetPlayerData(500ms));
      other.Data.FissionUsers += 5;
      EXPECT_FALSE(other.Save());
    }
    p.Data.FissionUsers++;
    return true;
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 6}));
  Player stored("1001", "o-upd");
  ASSERT_FALSE(stored.GetPlayerData(500ms));
  EXPECT_EQ(stored.Data.FissionUsers, 7);

  // A round that asks for no save writes nothing and runs once.
  int rounds = 0;
  EXPECT_FALSE(p.Update(kReadTimeout, [&] {
    ++rounds;
    return false;
  }));
  EXPECT_EQ(rounds, 1);
}

TEST_F(PlayerTest, ConcurrentUpdatesOfOnePlayerLoseNoCount) {
  // No lock: only the compare-and-set keeps the counts. Every update must
  // read the row: 16 reads at once on one database may outlast
  // kReadTimeout on a loaded run, so the reads here wait longer.
  constexpr int kThreads = 16;
  constexpr auto kPatientRead = 30s;
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      Player p("1001", "o-many");
      auto read_err = p.GetPlayerData(kPatientRead);
      if (read_err && read_err != db::ErrNoRows) return;
      auto err = p.Update(kPatientRead, [&] {
        p.Data.AD++;
        return true;
      });
      if (!err) saved++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved.load(), kThreads);
  Player stored("1001", "o-many");
  ASSERT_FALSE(stored.GetPlayerData(kPatientRead));
  EXPECT_EQ(stored.Data.AD, saved.load());
  EXPECT_EQ(CountRows(), 1);
}

// Another writer that saves the row before every save of this record: the
// rounds go on only while the save's window lasts, then the missed
// compare-and-set is the error, and none of the rounds' changes is stored.
TEST_F(PlayerTest, SaveThatKeepsMissingEndsWithTheRetryWindow) {
  Player seed("1001", "o-busy");
  ASSERT_FALSE(seed.Save());
  Player p("1001", "o-busy");
  ASSERT_FALSE(p.GetPlayerData(500ms));
  int rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  auto err = p.Update(kReadTimeout, [&] {
    ++rounds;
    Player other("1001", "o-busy");
    EXPECT_FALSE(other.GetPlayerData(500ms));
    other.Data.AD++;
    EXPECT_FALSE(other.Save());
    p.Data.FissionUsers++;
    return true;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, ErrChanged) << err.Text();
  EXPECT_GT(rounds, 1);
  EXPECT_GE(took, kSaveRetryWindow);
  EXPECT_LT(took, kSaveRetryWindow + kSaveStatementTimeout + 10s);  // never hung
  Player stored("1001", "o-busy");
  ASSERT_FALSE(stored.GetPlayerData(500ms));
  EXPECT_EQ(stored.Data.AD, rounds);
  EXPECT_EQ(stored.Data.FissionUsers, 0);
}

TEST_F(PlayerTest, RefusedWriteIsNeitherRetriedNorRerun) {
  Player seed("1001", "o-refused");
  ASSERT_FALSE(seed.Save());
  auto& s = MysqlServer::Shared();
  ASSERT_EQ(s.RootExec("CREATE TRIGGER refuse_players BEFORE UPDATE ON players FOR EACH ROW "
                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='players are read-only'",
                       "share"),
            "");
  Player p("1001", "o-refused");
  ASSERT_FALSE(p.GetPlayerData(500ms));
  int rounds = 0;
  auto err = p.Update(kReadTimeout, [&] {
    ++rounds;
    p.Data.AD++;
    return true;
  });
  EXPECT_EQ(s.RootExec("DROP TRIGGER refuse_players", "share"), "");
  EXPECT_NE(err.Text().find("players are read-only"), std::string::npos) << err.Text();
  EXPECT_EQ(rounds, 1);
}

TEST_F(PlayerTest, RowLockHeldElsewhereEndsTheSaveOnTheServerBound) {
  Player seed("1001", "o-rowlock");
  ASSERT_FALSE(seed.Save());
  db::Pool holder(MysqlServer::Shared().Config("share"));
  holder.SetMaxOpen(1);  // the transaction stays on its one connection
  ASSERT_FALSE(holder.Exec("BEGIN").second);
  ASSERT_FALSE(holder
                   .Query("SELECT `data` FROM players WHERE `mch_id`='1001' AND "
                          "`openid`='o-rowlock' FOR UPDATE")
                   .second);
  Player p("1001", "o-rowlock");
  ASSERT_FALSE(p.GetPlayerData(500ms));  // a plain read does not wait
  int rounds = 0;
  const auto dropped = db::Engine()->Stats().dropped;
  auto start = std::chrono::steady_clock::now();
  auto err = p.Update(kReadTimeout, [&] {
    ++rounds;
    p.Data.AD++;
    return true;
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(holder.Exec("ROLLBACK").second);
  // The server refused the statement (so it did not apply) well before the
  // client's deadline, and the connection stays in the pool.
  EXPECT_NE(err.Text().find("Lock wait timeout exceeded"), std::string::npos) << err.Text();
  EXPECT_TRUE(errors::Is(err, db::ErrLockWaitTimeout)) << err.Text();
  EXPECT_LT(took, kSaveStatementTimeout + 2s);
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(db::Engine()->Stats().dropped, dropped);
}

TEST_F(PlayerTest, SaveWithoutAnswerEndsAtTheClientDeadlineAndIsNotRepeated) {
  Player seed("1001", "o-hung");
  ASSERT_FALSE(seed.Save());
  Player p("1001", "o-hung");
  ASSERT_FALSE(p.GetPlayerData(500ms));
  auto& s = MysqlServer::Shared();
  db::Pool probe(s.Config("share"));
  ASSERT_FALSE(probe.Ping());
  ASSERT_TRUE(s.Pause());
  struct Resumer {
    ~Resumer() { MysqlServer::Shared().Resume(); }
  } resume_at_exit;
  // The stop takes effect asynchronously: wait until the server is silent.
  bool silent = false;
  for (int i = 0; i < 20 && !silent; ++i) silent = static_cast<bool>(probe.Ping(200ms));
  ASSERT_TRUE(silent);
  int rounds = 0;
  const auto dropped = db::Engine()->Stats().dropped;
  auto start = std::chrono::steady_clock::now();
  errors::Error err = p.Update(kReadTimeout, [&] {
    ++rounds;
    p.Data.AD++;
    return true;
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s.Resume());
  // The outcome is unknown: the connection is dropped, the round is not run
  // again and the error says so.
  EXPECT_EQ(err, db::ErrDeadlineExceeded) << err.Text();
  EXPECT_EQ(rounds, 1);
  EXPECT_GE(took, kSaveStatementTimeout);
  EXPECT_LT(took, kSaveStatementTimeout + 5s);
  EXPECT_EQ(db::Engine()->Stats().dropped, dropped + 1);
}

// A missed compare-and-set waits a drawn pause before the fresh read, and
// the pause grows with each miss.
TEST_F(PlayerTest, MissedSaveIsRerunAfterADrawnPause) {
  Player seed("1001", "o-pause");
  ASSERT_FALSE(seed.Save());
  std::vector<int64_t> bounds;  // what each draw was asked for, in microseconds
  libs::utils::SetDrawForTest([&](int64_t n) {
    bounds.push_back(n);
    return n - 1;  // the longest pause of each draw
  });
  struct Restore {
    ~Restore() { libs::utils::SetDrawForTest(nullptr); }
  } restore;

  Player p("1001", "o-pause");
  ASSERT_FALSE(p.GetPlayerData(500ms));
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
  auto err = p.Update(kReadTimeout, [&] {
    starts.push_back(std::chrono::steady_clock::now());
    if (starts.size() <= 2) {
      // Another request saves between this round's read and its save.
      Player other("1001", "o-pause");
      EXPECT_FALSE(other.GetPlayerData(500ms));
      other.Data.AD++;
      EXPECT_FALSE(other.Save());
    }
    p.Data.FissionUsers++;
    ends.push_back(std::chrono::steady_clock::now());
    return true;
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(bounds, (std::vector<int64_t>{5000, 10000}));
  // Each rerun started no sooner than its pause after the round that missed.
  EXPECT_GE(starts[1] - ends[0], 2 * kSaveRetryPauseMin - 1us);
  EXPECT_GE(starts[2] - ends[1], 4 * kSaveRetryPauseMin - 1us);
  Player stored("1001", "o-pause");
  ASSERT_FALSE(stored.GetPlayerData(500ms));
  EXPECT_EQ(stored.Data.AD, 2);
  EXPECT_EQ(stored.Data.FissionUsers, 1);
}

// Racing first saves of a player that the server breaks as a deadlock: both
// saves wait on a third session's uncommitted row of the player; when it is
// rolled back, one of them is chosen as the victim. That one is rerun, so
// both counts land.
TEST_F(PlayerTest, FirstSavesBrokenAsADeadlockBothCount) {
  db::Pool holder(MysqlServer::Shared().Config("share"));
  holder.SetMaxOpen(1);  // the transaction stays on its one connection
  ASSERT_FALSE(holder.Exec("BEGIN").second);
  ASSERT_FALSE(holder
                   .Exec("INSERT INTO players(`mch_id`,`openid`,`data`,`update`) "
                         "VALUES('1001','o-race','{}','2024-03-05 09:00:00')")
                   .second);
  std::atomic<int> saved{0};
  std::vector<std::string> errs(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      Player p("1001", "o-race");
      EXPECT_EQ(p.GetPlayerData(500ms), db::ErrNoRows);  // the row is not committed
      auto err = p.Update(kReadTimeout, [&] {
        p.Data.AD++;
        return true;
      });
      if (err) {
        errs[i] = err.Text();
      } else {
        saved++;
      }
    });
  }
  // Both inserts wait for the holder's row lock (seen on a pool of its own:
  // the waiting saves may hold all of the default pool's connections).
  db::Pool probe(MysqlServer::Shared().Config(""));
  bool waiting = false;
  for (int i = 0; i < 5000 && !waiting; ++i) {
    auto [row, err] = probe.QueryRow(
        "SELECT CAST(COUNT(*) AS SIGNED) FROM information_schema.PROCESSLIST "
        "WHERE INFO LIKE 'INSERT INTO players%'");
    waiting = !err && row.Int(0) == 2;
    if (!waiting) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(holder.Exec("ROLLBACK").second);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(saved.load(), 2) << errs[0] << " | " << errs[1];
  Player stored("1001", "o-race");
  ASSERT_FALSE(stored.GetPlayerData(500ms));
  EXPECT_EQ(stored.Data.AD, 2);
  EXPECT_EQ(CountRows(), 1);
}

// A server whose messages are in German: the outcome of every save is told
// by error numbers and row counts alone.
class GermanServerTest : public PlayerTest {
 protected:
  static void SetUpTestSuite() {
    auto& s = MysqlServer::Shared();
    ASSERT_EQ(s.CreateSchemaDatabase("share"), "");
    // Sessions take the global value when they connect: the pools below
    // are made after it.
    ASSERT_EQ(s.RootExec("SET GLOBAL lc_messages='de_DE'"), "");
    db::ResetOptForTest();
    auto err = db::Init(s.Addr(), s.user(), s.password(), db::DB({"share"}), db::ParseTime());
    ASSERT_FALSE(err) << err.Text();
  }
  static void TearDownTestSuite() {
    db::Close();
    EXPECT_EQ(MysqlServer::Shared().RootExec("SET GLOBAL lc_messages='en_US'"), "");
  }

  void SetUp() override {
    PlayerTest::SetUp();
    // The server speaks German indeed.
    const char* insert =
        "INSERT INTO players(`mch_id`,`openid`,`data`,`update`) VALUES('0','lang','{}',NOW())";
    ASSERT_FALSE(db::Engine()->Exec(insert).second);
    auto err = db::Engine()->Exec(insert).second;
    ASSERT_NE(err.Text().find("Doppelter Eintrag"), std::string::npos) << err.Text();
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
  }
};

// Two reports of a player in the same second that count nothing (an ad
// that was not watched) write identical documents: both go through at
// once, with no statement rerun.
TEST_F(GermanServerTest, SavesThatChangeNothingGoThroughWithoutRerun) {
  Player seed("1001", "o-same");
  ASSERT_EQ(seed.GetPlayerData(500ms), db::ErrNoRows);
  ASSERT_FALSE(seed.Update(kReadTimeout, [&] {
    seed.Data.AD++;
    return true;
  }));
  const std::string stored = StoredRow("1001", "o-same").Text("data").value();
  for (int report = 0; report < 2; ++report) {
    SCOPED_TRACE(report);
    const int64_t a = Executed();
    const int64_t b = Executed();
    Player p("1001", "o-same");
    ASSERT_FALSE(p.GetPlayerData(500ms));
    int rounds = 0;
    auto err = p.Update(kReadTimeout, [&] {
      ++rounds;
      return true;
    });
    const int64_t statements = (Executed() - b) - (b - a);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(statements, 1);  // the read; nothing to write
  }
  EXPECT_EQ(StoredRow("1001", "o-same").Text("data"), stored);
}

// First reports of a new player racing: the later insert meets the row
// (error 1062, worded in German), is rerun on a fresh read, and both count.
TEST_F(GermanServerTest, RacingFirstSavesOfANewPlayerBothCount) {
  Player a("1001", "o-new"), b("1001", "o-new");
  ASSERT_EQ(a.GetPlayerData(500ms), db::ErrNoRows);
  ASSERT_EQ(b.GetPlayerData(500ms), db::ErrNoRows);
  for (Player* p : {&a, &b}) {
    auto err = p->Update(kReadTimeout, [p] {
      p->Data.ShareToGroup++;
      return true;
    });
    EXPECT_FALSE(err) << err.Text();
  }
  Player stored("1001", "o-new");
  ASSERT_FALSE(stored.GetPlayerData(500ms));
  EXPECT_EQ(stored.Data.ShareToGroup, 2);
  EXPECT_EQ(CountRows(), 1);

  // A save that missed because another changed the row is rerun too.
  Player c("1001", "o-new"), d("1001", "o-new");
  ASSERT_FALSE(c.GetPlayerData(500ms));
  ASSERT_FALSE(d.GetPlayerData(500ms));
  for (Player* p : {&c, &d}) {
    auto err = p->Update(kReadTimeout, [p] {
      p->Data.ShareToGroup++;
      return true;
    });
    EXPECT_FALSE(err) << err.Text();
  }
  ASSERT_FALSE(stored.GetPlayerData(500ms));
  EXPECT_EQ(stored.Data.ShareToGroup, 4);
}

// A row lock held past the server's bound: the refusal is known by its
// number (1205) and ends the save without a rerun.
TEST_F(GermanServerTest, RowLockTimeoutIsToldByItsNumber) {
  Player seed("1001", "o-held");
  ASSERT_FALSE(seed.Save());
  db::Pool holder(MysqlServer::Shared().Config("share"));
  holder.SetMaxOpen(1);
  ASSERT_FALSE(holder.Exec("BEGIN").second);
  ASSERT_FALSE(holder
                   .Query("SELECT `data` FROM players WHERE `mch_id`='1001' AND "
                          "`openid`='o-held' FOR UPDATE")
                   .second);
  Player p("1001", "o-held");
  ASSERT_FALSE(p.GetPlayerData(500ms));
  int rounds = 0;
  auto err = p.Update(kReadTimeout, [&] {
    ++rounds;
    p.Data.AD++;
    return true;
  });
  ASSERT_FALSE(holder.Exec("ROLLBACK").second);
  EXPECT_TRUE(errors::Is(err, db::ErrLockWaitTimeout)) << err.Text();
  EXPECT_EQ(err.Text().find("Lock wait timeout exceeded"), std::string::npos) << err.Text();
  EXPECT_EQ(rounds, 1);
}

TEST(RoundLock, QueuesOnePlayersRoundsWithABoundedWait) {
  RoundLock first("1001", "o-queue");
  ASSERT_TRUE(first.held());
  // A second round of the player waits; past its bound it goes on unlocked.
  RoundLock late("1001", "o-queue", 50ms);
  EXPECT_FALSE(late.held());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    RoundLock next("1001", "o-queue", 60s);
    got = next.held();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  first.Unlock();
  waiter.join();  // woken by the release, long before its bound
  EXPECT_TRUE(got.load());
  RoundLock again("1001", "o-queue", 50ms);
  EXPECT_TRUE(again.held());
}

}  // namespace
}  // namespace sharesrv::players
