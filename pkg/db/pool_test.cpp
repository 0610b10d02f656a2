#include "pkg/db/pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/log/testing.h"
#include "pkg/task/class.h"
#include "pkg/task/sync.h"
#include "pkg/waits/waits.h"
#include "testing/mysqld/mysqld.h"

namespace sharesrv::db {
namespace {

using namespace std::chrono_literals;
using testkit::MysqlServer;

ConnConfig TestConfig() {
  return MysqlServer::Shared().Config("pooltest");
}

// Lines of the captured log that hold `text`.
size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(MysqlServer::Shared().CreateDatabase("pooltest"), ""); }

  void SetUp() override {
    pool_ = std::make_unique<Pool>(TestConfig());
    pool_->SetMaxOpen(1);
    admin_ = std::make_unique<Pool>(TestConfig());
  }

  int64_t ConnectionId() {
    auto [row, err] = pool_->QueryRow("SELECT CONNECTION_ID()");
    EXPECT_FALSE(err) << err.Text();
    return row.Int(0).value_or(-1);
  }

  // Waits until the server no longer lists the connection.
  bool WaitGone(int64_t id) {
    for (int i = 0; i < 200; ++i) {
      auto [row, err] =
          admin_->QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=?", id);
      if (!err && row.Int(0) == 0) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Waits until the connection runs a statement that starts with `prefix`.
  bool WaitRunning(int64_t id, const std::string& prefix) {
    for (int i = 0; i < 200; ++i) {
      auto [row, err] = admin_->QueryRow(
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=? AND INFO LIKE ?", id,
          prefix + "%");
      if (!err && row.Int(0) == 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Polls `pred` until it holds, for 10 s at most.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  std::unique_ptr<Pool> pool_;   // one connection at most
  std::unique_ptr<Pool> admin_;  // watches and kills
};

TEST_F(PoolTest, PingOpensAndKeepsOneConnection) {
  ASSERT_FALSE(pool_->Ping());
  PoolStats stats = pool_->Stats();
  EXPECT_EQ(stats.opened, 1);
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  int64_t id = ConnectionId();
  EXPECT_EQ(ConnectionId(), id);  // reused, not reopened
  EXPECT_EQ(pool_->Stats().opened, 1);
}

TEST_F(PoolTest, DeadlineStopsASlowStatementAndDropsItsConnection) {
  int64_t before = ConnectionId();
  waits::Total waited = waits::Read(waits::Kind::kMySQL);
  auto start = std::chrono::steady_clock::now();
  auto [rows, err] = pool_->Query(200ms, "SELECT SLEEP(2)");
  auto took = std::chrono::steady_clock::now() - start;
  // The abandoned statement counts as one wait of its full length.
  EXPECT_EQ(waits::Read(waits::Kind::kMySQL).count, waited.count + 1);
  EXPECT_GE(waits::Read(waits::Kind::kMySQL).time - waited.time, 200ms);
  EXPECT_EQ(err, ErrDeadlineExceeded) << err.Text();
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(pool_->Stats().dropped, 1);
  EXPECT_EQ(pool_->Stats().open, 0);

  // The pool recovers on a new connection; the abandoned one is not reused.
  int64_t after = ConnectionId();
  EXPECT_NE(after, before);
  EXPECT_EQ(pool_->Stats().opened, 2);
}

TEST_F(PoolTest, DeadlineBoundsTheWaitForAFreeConnection) {
  ASSERT_FALSE(pool_->Ping());
  int64_t id = ConnectionId();
  auto busy = std::async(std::launch::async, [&] { return pool_->Query("SELECT SLEEP(2)"); });
  ASSERT_TRUE(WaitRunning(id, "SELECT SLEEP"));

  auto start = std::chrono::steady_clock::now();
  auto [rows, err] = pool_->Query(150ms, "SELECT 1");
  EXPECT_EQ(err, ErrDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Without a deadline the call waits its turn.
  auto [row, err2] = pool_->QueryRow("SELECT 7");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(row.Int(0), 7);
  EXPECT_FALSE(busy.get().second);
  // Waiting never cost the busy connection.
  EXPECT_EQ(pool_->Stats().opened, 1);
  EXPECT_EQ(pool_->Stats().dropped, 0);
}

// A waiter whose deadline has passed by the time a returned connection wakes
// it must hand the wake-up on; otherwise the waiters behind it sleep while
// the connection sits idle.
TEST_F(PoolTest, WaiterPastItsDeadlinePassesTheWakeUpOn) {
  ASSERT_FALSE(pool_->Ping());
  int64_t id = ConnectionId();
  // The busy statement waits for a lock held here, released only once every
  // late waiter is queued or gone and past its deadline: a waiter that
  // started late never finds the connection free.
  Pool locker(TestConfig());
  locker.SetMaxOpen(1);  // the lock is its connection's: one, kept idle
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Busy keeps it: a name of this connection's own and round.
    const std::string lock = fmt::format("pooltest-wake-{}-{}", id, round);
    auto [held, err] = locker.QueryRow("SELECT GET_LOCK(?, 0)", lock);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(held.Int(0), 1);
    auto busy = std::async(std::launch::async,
                           [&] { return pool_->QueryRow("SELECT GET_LOCK(?, 30)", lock); });
    ASSERT_TRUE(WaitRunning(id, "SELECT GET_LOCK"));
    // A wide timer slack lets these waiters oversleep their deadlines, so the
    // wake-up of the returned connection is likely to find one of them late.
    std::vector<std::future<errors::Error>> late;
    for (int i = 0; i < 3; ++i) {
      late.push_back(std::async(std::launch::async, [&] {
        ::prctl(PR_SET_TIMERSLACK, 1'000'000'000UL);
        return pool_->Query(50ms, "SELECT 1").second;
      }));
    }
    // Ended waiters first: one leaving between the two reads is missed by
    // both and the sum is low, never high.
    auto queued_or_gone = [&](int n) {
      int gone = static_cast<int>(std::count_if(late.begin(), late.end(), [](auto& f) {
        return f.wait_for(0s) == std::future_status::ready;
      }));
      return gone + pool_->Stats().waiting == n;
    };
    ASSERT_TRUE(Eventually([&] { return queued_or_gone(3); }));
    auto past_deadlines = std::chrono::steady_clock::now() + 60ms;
    auto patient = std::async(std::launch::async, [&] { return pool_->Query(10s, "SELECT 2"); });
    ASSERT_TRUE(Eventually([&] { return queued_or_gone(4); }));
    std::this_thread::sleep_until(past_deadlines);
    auto [released, err2] = locker.QueryRow("SELECT RELEASE_LOCK(?)", lock);
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(released.Int(0), 1);

    for (auto& f : late) EXPECT_EQ(f.get(), ErrDeadlineExceeded);
    auto [got, err3] = busy.get();
    EXPECT_FALSE(err3) << err3.Text();
    EXPECT_EQ(got.Int(0), 1);
    auto [rows, err4] = patient.get();
    ASSERT_FALSE(err4) << err4.Text();
    EXPECT_EQ(rows.at(0).Int(0), 2);
  }
}

TEST_F(PoolTest, KilledIdleConnectionIsReplaced) {
  int64_t id = ConnectionId();
  ASSERT_FALSE(admin_->Exec(fmt::format("KILL {}", id)).second);
  ASSERT_TRUE(WaitGone(id));

  auto [row, err] = pool_->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(row.Int(0), id);
  EXPECT_EQ(pool_->Stats().dropped, 1);
  EXPECT_EQ(pool_->Stats().open, 1);
}

TEST_F(PoolTest, ConnectionKilledMidStatementFailsTheCallAndIsReplaced) {
  int64_t id = ConnectionId();
  auto busy = std::async(std::launch::async, [&] { return pool_->Query("SELECT SLEEP(10)"); });
  ASSERT_TRUE(WaitRunning(id, "SELECT SLEEP"));
  ASSERT_FALSE(admin_->Exec(fmt::format("KILL {}", id)).second);

  auto [rows, err] = busy.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(pool_->Stats().dropped, 1) << err.Text();

  auto [row, err2] = pool_->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_NE(row.Int(0), id);
}

TEST_F(PoolTest, ServerErrorsKeepTheConnection) {
  int64_t id = ConnectionId();
  auto [rows, err] = pool_->Query("SELECT * FROM no_such_table");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Error 1146 (42S02)"), std::string::npos) << err.Text();
  EXPECT_EQ(ConnectionId(), id);
  EXPECT_EQ(pool_->Stats().dropped, 0);
}

TEST_F(PoolTest, ManyThreadsShareALimitedPool) {
  Pool pool(TestConfig());
  pool.SetMaxOpen(3);
  pool.SetMaxIdle(3);  // so every connection ever opened stays: opened counts the peak
  std::atomic<int> failures{0};
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto [row, err] = pool.QueryRow("SELECT ? + ?", t, i);
        if (err) {
          ++failures;
        } else {
          sum += row.Int(0).value_or(0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Sum over t of (40 t + 780).
  EXPECT_EQ(sum, 40 * 28 + 8 * 780);
  PoolStats stats = pool.Stats();
  EXPECT_LE(stats.opened, 3);
  EXPECT_EQ(stats.dropped, 0);
}

TEST_F(PoolTest, ClosedPoolRefusesCalls) {
  ASSERT_FALSE(pool_->Ping());
  pool_->Close();
  EXPECT_EQ(pool_->Stats().open, 0);
  EXPECT_EQ(pool_->Query("SELECT 1").second, ErrClosed);
  EXPECT_EQ(pool_->Ping(), ErrClosed);
}

TEST_F(PoolTest, PausedServerFailsCallsWithoutADeadlineWithinTheTimeOuts) {
  log::ResetForTest();
  struct Reset {
    ~Reset() { log::ResetForTest(); }
  } reset_at_exit;
  log::CaptureForTest capture;
  ASSERT_FALSE(log::Init("", "info"));
  ConnConfig cfg = TestConfig();
  cfg.connect_timeout = 1s;
  cfg.read_timeout = 1s;
  cfg.write_timeout = 1s;
  Pool pooled(cfg);
  ASSERT_FALSE(pooled.Ping());  // keeps one idle connection
  Pool fresh(cfg);              // has to connect

  MysqlServer& server = MysqlServer::Shared();
  ASSERT_TRUE(server.Pause());
  struct Resumer {
    ~Resumer() { MysqlServer::Shared().Resume(); }
  } resume_at_exit;
  const std::pair<const char*, std::function<errors::Error()>> calls[] = {
      {"statement on a pooled connection", [&] { return pooled.Exec("SELECT 1").second; }},
      {"new connection", [&] { return fresh.Ping(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(8s) != std::future_status::ready) {
      ADD_FAILURE() << "call still waiting on the paused server";
      server.Resume();  // lets the call end
      (void)result.get();
      ASSERT_TRUE(server.Pause());
      continue;
    }
    errors::Error err = result.get();
    EXPECT_TRUE(err);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  }

  // Back in service: the failed connection was dropped, a new one answers.
  ASSERT_TRUE(server.Resume());
  auto [row, err] = pooled.QueryRow(5s, "SELECT 7");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(row.Int(0), 7);
  EXPECT_FALSE(fresh.Ping(5s));
  // Each pool logged the outage once and the recovery once.
  const auto lines = capture.Lines();
  EXPECT_EQ(CountLines(lines, R"("msg":"mysql failing")"), 2u);
  EXPECT_EQ(CountLines(lines, R"("msg":"mysql answers again")"), 2u);
  EXPECT_EQ(CountLines(lines, R"("failed_calls":)"), 2u);
}

TEST_F(PoolTest, UnreachableServerFailsWithinTheDeadline) {
  ConnConfig cfg = TestConfig();
  cfg.port = static_cast<unsigned>(testkit::FreePort());  // nothing listens
  Pool pool(cfg);
  auto err = pool.Ping(1s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Error 2002"), std::string::npos) << err.Text();
  EXPECT_EQ(pool.Stats().open, 0);
}

// An outage names MySQL, its address and the database in the log, once;
// the error text a caller may put in a reply carries no address, and no
// line carries the password.
TEST_F(PoolTest, OutageIsLoggedWithTheAddressThatErrorsLeaveOut) {
  log::ResetForTest();
  struct Reset {
    ~Reset() { log::ResetForTest(); }
  } reset_at_exit;
  log::CaptureForTest capture;
  ASSERT_FALSE(log::Init("", "info"));
  ConnConfig cfg = TestConfig();
  const int port = testkit::FreePort();  // nothing listens
  cfg.port = static_cast<unsigned>(port);
  ASSERT_FALSE(cfg.password.empty());
  Pool pool(cfg);
  for (int i = 0; i < 3; ++i) {
    auto err = pool.Exec(1s, "SELECT 1").second;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().find(cfg.host), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find(std::to_string(port)), std::string::npos) << err.Text();
  }
  const auto lines = capture.Lines();
  const std::string addr = fmt::format(R"("addr":"{}:{}")", cfg.host, port);
  EXPECT_EQ(CountLines(lines, R"("msg":"mysql failing")"), 1u);
  EXPECT_EQ(CountLines(lines, addr), 1u);
  EXPECT_EQ(CountLines(lines, R"("database":"pooltest")"), 1u);
  EXPECT_EQ(CountLines(lines, cfg.password), 0u);
}

TEST_F(PoolTest, RowLockWaitsEndWithTheSessionBound) {
  for (auto [bound, want] : {std::pair{kDefaultLockWaitTimeout.count(), int64_t{2}},
                             {int64_t{1}, int64_t{1}},
                             {int64_t{0}, int64_t{50}}}) {
    SCOPED_TRACE(bound);
    ConnConfig cfg = TestConfig();
    cfg.lock_wait_timeout = std::chrono::seconds(bound);
    Pool pool(cfg);
    auto [row, err] = pool.QueryRow("SELECT @@SESSION.innodb_lock_wait_timeout");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(row.Int(0), want);  // 0 keeps the server's own (50 s)
  }

  // A row held by another session's open transaction: the statement is
  // refused by the server after the bound, and the connection stays usable.
  ASSERT_FALSE(admin_
                   ->Exec("CREATE TABLE IF NOT EXISTS locked (id INT PRIMARY KEY, v INT) "
                          "ENGINE=InnoDB")
                   .second);
  ASSERT_FALSE(admin_->Exec("REPLACE INTO locked VALUES (1, 0)").second);
  ConnConfig cfg = TestConfig();
  cfg.lock_wait_timeout = std::chrono::seconds(1);
  Pool holder(cfg);
  holder.SetMaxOpen(1);  // the transaction stays on its one connection
  ASSERT_FALSE(holder.Exec("BEGIN").second);
  ASSERT_FALSE(holder.Query("SELECT v FROM locked WHERE id=1 FOR UPDATE").second);
  Pool writer(cfg);
  auto start = std::chrono::steady_clock::now();
  auto [res, err] = writer.Exec(10s, "UPDATE locked SET v=1 WHERE id=1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // not the client deadline
  EXPECT_NE(err.Text().find("Lock wait timeout exceeded"), std::string::npos) << err.Text();
  EXPECT_TRUE(errors::Is(err, ErrLockWaitTimeout)) << err.Text();
  EXPECT_EQ(ServerErrorNumber(err), 1205u);
  EXPECT_EQ(writer.Stats().dropped, 0);
  ASSERT_FALSE(holder.Exec("ROLLBACK").second);
  EXPECT_FALSE(writer.Exec(10s, "UPDATE locked SET v=1 WHERE id=1").second);
}

#if defined(__SANITIZE_THREAD__)
constexpr int kLine = 8;  // ThreadSanitizer's per-fiber cost
#else
constexpr int kLine = 24;
#endif

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Callers on tasks, each of a class, waiting in front of a pool of one
// connection that a statement holds until a named lock opens: the test
// decides when the connection comes back, so the order in which the
// waiters are served is exact. Each waiter's own statement waits on a
// second lock, the line gate, so the order is fixed when the turns are
// handed out, not by how fast the statements run.
class GatedLine {
 public:
  // Call Start and check it before anything else.
  GatedLine() : pool_(MysqlServer::Shared().Config("")), gates_(MysqlServer::Shared().Config("")) {
    pool_.SetMaxOpen(1);
    gates_.SetMaxOpen(1);  // named locks belong to a session
    static std::atomic<int> seq{0};
    std::string tag = fmt::format("{}.{}", ::getpid(), seq.fetch_add(1));
    holder_gate_ = "holder." + tag;
    line_gate_ = "line." + tag;
  }
  ~GatedLine() {
    OpenGates();
    (void)rt_.Shutdown(60s);
  }

  // Takes the gates and has the holder take the connection.
  ::testing::AssertionResult Start() {
    if (auto err = pool_.Ping()) return ::testing::AssertionFailure() << err.Text();
    for (const auto& gate : {holder_gate_, line_gate_}) {
      auto [row, err] = gates_.QueryRow("SELECT GET_LOCK(?, 10)", gate);
      if (err || row.Int(0) != 1) return ::testing::AssertionFailure() << "lock " << err.Text();
    }
    rt_.Spawn([this] {
      task::SetClass("holder");
      holder_err_ = Gated(holder_gate_, Deadline(60s));
    });
    if (!WaitFor([&] { return pool_.Stats().idle == 0; })) {
      return ::testing::AssertionFailure() << "the holder never took the connection";
    }
    return ::testing::AssertionSuccess();
  }

  // Queues a caller of class `cls` named `name`; returns once it waits.
  ::testing::AssertionResult Queue(const std::string& cls, const std::string& name,
                                   Deadline deadline = Deadline(60s)) {
    int before = pool_.Stats().waiting;
    rt_.Spawn([this, cls, name, deadline] {
      task::SetClass(cls);
      int64_t turn = 0;
      errors::Error err = Gated(line_gate_, deadline, &turn);
      std::lock_guard lock(mu_);
      if (err) {
        failed_.push_back(name + ": " + err.Text());
      } else {
        served_.emplace_back(turn, name);
      }
    });
    if (!WaitFor([&] { return pool_.Stats().waiting == before + 1; })) {
      return ::testing::AssertionFailure() << name << " never queued";
    }
    return ::testing::AssertionSuccess();
  }

  // Lets the holder finish: the connection goes to the first in turn, whose
  // statement then waits on the line gate.
  ::testing::AssertionResult FreeTheConnection() {
    int before = pool_.Stats().waiting;
    Open(holder_gate_);
    if (!WaitFor([&] { return pool_.Stats().waiting == before - 1; })) {
      return ::testing::AssertionFailure() << "no waiter got the connection";
    }
    return ::testing::AssertionSuccess();
  }

  // Opens the gates and waits for every caller: the names served, in order.
  std::vector<std::string> Served() {
    OpenGates();
    EXPECT_FALSE(rt_.Shutdown(60s));
    EXPECT_FALSE(holder_err_) << holder_err_.Text();
    std::lock_guard lock(mu_);
    // Tasks on different loops may record out of turn: the connection's
    // own count tells the order it served them in.
    std::vector<std::pair<int64_t, std::string>> by_turn = served_;
    std::sort(by_turn.begin(), by_turn.end());
    std::vector<std::string> names;
    for (auto& [turn, name] : by_turn) names.push_back(name);
    return names;
  }
  std::vector<std::string> Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

  Pool& pool() { return pool_; }

 private:
  // The pool's one connection counts the statements it ran in a session
  // variable: `turn` is this one's place.
  errors::Error Gated(const std::string& gate, Deadline deadline, int64_t* turn = nullptr) {
    auto [row, err] = pool_.QueryRow(
        deadline, "SELECT GET_LOCK(?, 30), RELEASE_LOCK(?), @turn := COALESCE(@turn, 0) + 1", gate,
        gate);
    if (!err && turn != nullptr) *turn = row.Int(2).value_or(0);
    return err;
  }
  void Open(const std::string& gate) {
    if (!opened_.insert(gate).second) return;
    auto [row, err] = gates_.QueryRow("SELECT RELEASE_LOCK(?)", gate);
    EXPECT_FALSE(err) << err.Text();
  }
  void OpenGates() {
    Open(holder_gate_);
    Open(line_gate_);
  }

  Pool pool_;   // one connection
  Pool gates_;  // holds the named locks
  std::string holder_gate_, line_gate_;
  std::set<std::string> opened_;
  task::Runtime rt_{{.threads = 2}};
  errors::Error holder_err_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, std::string>> served_;  // guarded by mu_
  std::vector<std::string> failed_;                      // guarded by mu_
};

std::vector<std::string> Line(const std::string& cls, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(cls + std::to_string(i));
  return out;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A long line of one class in front, one caller of another class behind
// it: the next connection freed goes to that caller, and the line keeps its
// order; also when the line is already being served.
TEST(FairPoolTest, CallerOfAnotherClassIsServedWithTheNextFreedConnection) {
  for (bool line_served_first : {false, true}) {
    SCOPED_TRACE(line_served_first ? "line already served" : "line still waiting");
    GatedLine g;
    ASSERT_TRUE(g.Start());
    for (int i = 1; i <= kLine; ++i) ASSERT_TRUE(g.Queue("Report", "Report" + std::to_string(i)));
    if (line_served_first) ASSERT_TRUE(g.FreeTheConnection());  // to Report1
    ASSERT_TRUE(g.Queue("GetLimit", "GetLimit1"));
    if (line_served_first) {
      EXPECT_EQ(g.Served(), Join({{"Report1", "GetLimit1"}, Line("Report", 2, kLine)}));
    } else {
      EXPECT_EQ(g.Served(), Join({{"GetLimit1"}, Line("Report", 1, kLine)}));
    }
    EXPECT_TRUE(g.Failed().empty());
  }
}

TEST(FairPoolTest, ClassesTakeTurnsFirstComeFirstServedWithinEach) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> queued;  // class, name
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two lines alternate",
       {{"A", "A1"}, {"A", "A2"}, {"A", "A3"}, {"B", "B1"}, {"B", "B2"}},
       {"B1", "A1", "B2", "A2", "A3"}},
      {"callers without a class are one class",
       {{"", "_1"}, {"", "_2"}, {"", "_3"}, {"A", "A1"}},
       {"A1", "_1", "_2", "_3"}},
      {"three classes, one caller each first",
       {{"A", "A1"}, {"A", "A2"}, {"B", "B1"}, {"C", "C1"}, {"C", "C2"}},
       {"C1", "B1", "A1", "C2", "A2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedLine g;
    ASSERT_TRUE(g.Start());
    for (const auto& [cls, name] : c.queued) ASSERT_TRUE(g.Queue(cls, name));
    EXPECT_EQ(g.Served(), c.want);
    EXPECT_TRUE(g.Failed().empty());
  }
}

// A caller that gives up at its deadline leaves the line; the others keep
// their turns.
TEST(FairPoolTest, TimeOutsAreHonouredInTheLine) {
  GatedLine g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.Queue("A", "A1"));
  ASSERT_TRUE(g.Queue("B", "B1", Deadline(200ms)));
  ASSERT_TRUE(g.Queue("A", "A2"));
  ASSERT_TRUE(g.Queue("B", "B2"));
  ASSERT_TRUE(WaitFor([&] { return g.pool().Stats().waiting == 3; }));  // B1 gave up
  EXPECT_EQ(g.Served(), (std::vector<std::string>{"B2", "A1", "A2"}));
  EXPECT_EQ(g.Failed(), std::vector<std::string>{"B1: context deadline exceeded"});
}

TEST(FairPoolTest, CloseEndsEveryWaitingCaller) {
  GatedLine g;
  ASSERT_TRUE(g.Start());
  for (const char* cls : {"A", "A", "B", "", "B"}) ASSERT_TRUE(g.Queue(cls, cls));
  g.pool().Close();
  ASSERT_TRUE(WaitFor([&] { return g.Failed().size() == 5; }));
  for (const auto& f : g.Failed()) EXPECT_NE(f.find(ErrClosed.Text()), std::string::npos) << f;
  EXPECT_TRUE(g.Served().empty());
  EXPECT_EQ(g.pool().Stats().open, 0);  // the holder's connection closed on its return
}

// Raising the limit serves the waiters at once, on new connections, while
// the first one is still held.
TEST(FairPoolTest, RaisingTheLimitServesWaitersAtOnce) {
  GatedLine g;
  ASSERT_TRUE(g.Start());
  for (const char* name : {"A1", "A2", "B1"}) ASSERT_TRUE(g.Queue(name, name));
  g.pool().SetMaxOpen(4);
  ASSERT_TRUE(WaitFor([&] { return g.pool().Stats().waiting == 0; }));
  EXPECT_EQ(g.pool().Stats().open, 4);
  EXPECT_EQ(g.Served().size(), 3u);
  EXPECT_LE(g.pool().Stats().opened, 4);
}

// Callers of class A each block on their own named lock while holding a
// connection, so the test sees how many of A's statements run at once on
// the server, and lets them finish one by one.
class CappedClass {
 public:
  CappedClass(int max_open, int max_per_class)
      : pool_(MysqlServer::Shared().Config("")), gates_(MysqlServer::Shared().Config("")) {
    pool_.SetMaxOpen(max_open);
    pool_.SetMaxIdle(max_open);
    if (max_per_class >= 0) pool_.SetMaxPerClass(max_per_class);
    gates_.SetMaxOpen(1);  // named locks belong to a session
    static std::atomic<int> seq{0};
    tag_ = fmt::format("capped.{}.{}", ::getpid(), seq.fetch_add(1));
  }
  ~CappedClass() {
    for (int i = 0; i < started_; ++i) Open(i);
    (void)rt_.Shutdown(60s);
  }

  // Starts caller `i` of class A, blocked on its own gate once it runs;
  // returns once it runs or waits, so the callers arrive in order.
  ::testing::AssertionResult StartA(int i) {
    auto [row, err] = gates_.QueryRow("SELECT GET_LOCK(?, 10)", Gate(i));
    if (err || row.Int(0) != 1) return ::testing::AssertionFailure() << "lock " << err.Text();
    ++started_;
    rt_.Spawn([this, i] {
      task::SetClass("A");
      // The tag in the text marks the statement in the process list.
      std::string sql = "SELECT GET_LOCK(?, 30), RELEASE_LOCK(?), '" + tag_ + "'";
      auto [row, err] = pool_.QueryRow(Deadline(60s), sql, Gate(i), Gate(i));
      if (err) ADD_FAILURE() << "A" << i << ": " << err.Text();
      done_.fetch_add(1);
    });
    if (!WaitFor([&] { return RunningA() + pool_.Stats().waiting == started_; })) {
      return ::testing::AssertionFailure() << "A" << i << " never arrived";
    }
    return ::testing::AssertionSuccess();
  }

  // A's statements running on the server now.
  int RunningA() {
    auto [row, err] = gates_.QueryRow(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> "
        "CONNECTION_ID()",
        "%" + tag_ + "'%");
    EXPECT_FALSE(err) << err.Text();
    return static_cast<int>(row.Int(0).value_or(-1));
  }

  // One statement of class `cls`, run to the end while A's stay blocked.
  errors::Error Run(const std::string& cls, Deadline deadline = Deadline(20s)) {
    struct Outcome {
      errors::Error err;
      task::Event done;
    };
    auto out = std::make_shared<Outcome>();
    rt_.Spawn([this, out, cls, deadline] {
      task::SetClass(cls);
      out->err = pool_.QueryRow(deadline, "SELECT 1").second;
      out->done.Set();
    });
    if (!out->done.WaitUntil(task::Clock::now() + 30s)) return ErrDeadlineExceeded;
    return out->err;
  }

  void Open(int i) {
    auto [row, err] = gates_.QueryRow("SELECT RELEASE_LOCK(?)", Gate(i));
    EXPECT_FALSE(err) << err.Text();
  }
  int Done() const { return done_.load(); }
  Pool& pool() { return pool_; }

 private:
  std::string Gate(int i) const { return fmt::format("{}.{}", tag_, i); }

  Pool pool_;
  Pool gates_;  // holds the named locks
  std::string tag_;
  int started_ = 0;
  std::atomic<int> done_{0};
  task::Runtime rt_{{.threads = 2}};
};

// A class at its cap waits while another class is served at once; each of
// its connections coming back goes to its next caller, never more at once.
TEST(ClassCapTest, OneClassHoldsAtMostItsCapAndOthersAreServed) {
  struct Case {
    const char* name;
    int max_open;
    int max_per_class;  // below 0: the default
    int cap;            // in force
    int extra;          // callers of A beyond the cap
  };
  const Case cases[] = {
      {"cap of one", 3, 1, 1, 2},
      {"cap of two", 4, 2, 2, 2},
      {"cap one below the limit", 4, 3, 3, 1},
      {"default: half the limit", 4, -1, 2, 2},
      {"default of a pool of three: one", 3, -1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedClass g(c.max_open, c.max_per_class);
    EXPECT_EQ(g.pool().Stats().max_per_class, c.cap);
    const int callers = c.cap + c.extra;
    for (int i = 0; i < callers; ++i) ASSERT_TRUE(g.StartA(i));
    ASSERT_TRUE(WaitFor([&] {
      return g.pool().Stats().waiting == c.extra && g.RunningA() == c.cap;
    })) << "waiting "
        << g.pool().Stats().waiting << ", running " << g.RunningA();
    // B is served from the connections A may not take.
    EXPECT_FALSE(g.Run("B"));
    EXPECT_EQ(g.RunningA(), c.cap);
    EXPECT_EQ(g.pool().Stats().waiting, c.extra);
    // Each of A's statements ending lets the next one in, never more.
    for (int i = 0; i < callers; ++i) {
      g.Open(i);
      int left = callers - i - 1;
      ASSERT_TRUE(WaitFor([&] { return g.Done() == i + 1; }));
      ASSERT_TRUE(WaitFor([&] { return g.RunningA() == std::min(left, c.cap); }))
          << "after A" << i << ": running " << g.RunningA();
      EXPECT_EQ(g.pool().Stats().waiting, std::max(0, left - c.cap));
    }
    EXPECT_LE(g.pool().Stats().open, c.max_open);
  }
}

// A caller waiting at its class's cap gives up at its deadline, though a
// connection is free; the free one still serves other classes.
TEST(ClassCapTest, WaitAtTheCapIsBoundedByTheDeadline) {
  CappedClass g(2, 1);
  ASSERT_TRUE(g.StartA(0));
  EXPECT_EQ(g.Run("A", Deadline(300ms)), ErrDeadlineExceeded);
  EXPECT_EQ(g.pool().Stats().waiting, 0);
  EXPECT_FALSE(g.Run("B"));
  g.Open(0);
  ASSERT_TRUE(WaitFor([&] { return g.Done() == 1; }));
  EXPECT_FALSE(g.Run("A"));
}

// With no cap, one class may take every connection, as before.
TEST(ClassCapTest, NoCapLetsOneClassTakeThePool) {
  for (int max_per_class : {0, 3, 5}) {
    SCOPED_TRACE(max_per_class);
    CappedClass g(3, max_per_class);
    EXPECT_EQ(g.pool().Stats().max_per_class, 0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.StartA(i));
    ASSERT_TRUE(WaitFor([&] { return g.pool().Stats().waiting == 1 && g.RunningA() == 3; }));
  }
}

}  // namespace
}  // namespace sharesrv::db
