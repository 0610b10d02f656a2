// Statements on tasks: a task waiting for the server leaves its runtime
// thread to other tasks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pkg/db/conn.h"
#include "pkg/db/pool.h"
#include "pkg/task/sync.h"
#include "testing/mysqld/mysqld.h"

namespace sharesrv::db {
namespace {

using namespace std::chrono_literals;
using testkit::MysqlServer;

#if defined(__SANITIZE_THREAD__)
constexpr int kTasks = 50;  // ThreadSanitizer's per-fiber cost
#else
constexpr int kTasks = 200;
#endif

TEST(TaskStatementTest, SleepingStatementsShareTwoThreads) {
  auto cfg = MysqlServer::Shared().Config("");
  task::Runtime rt({.threads = 2});
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  auto start = Deadline::Clock::now();
  for (int i = 0; i < kTasks; ++i) {
    rt.Spawn([&] {
      auto [conn, err] = Conn::Open(cfg, Deadline(30s));
      if (err) {
        failed.fetch_add(1);
        ADD_FAILURE() << err.Message();
        return;
      }
      Rows rows;
      auto out = conn->Run(Deadline(30s), "SELECT SLEEP(1)", {}, &rows, nullptr);
      if (out.err) {
        failed.fetch_add(1);
        ADD_FAILURE() << out.err.Message();
        return;
      }
      ok.fetch_add(1);
    });
  }
  ASSERT_FALSE(rt.Shutdown(120s));
  EXPECT_EQ(ok.load(), kTasks);
  EXPECT_EQ(failed.load(), 0);
  // One after another on two threads would take kTasks / 2 seconds.
  EXPECT_LT(Deadline::Clock::now() - start, std::chrono::seconds(kTasks / 4));
}

// A host name is resolved without holding the runtime's thread, and each
// of its addresses is tried: "localhost" may give ::1 first, where the test
// server (on 127.0.0.1 only) refuses.
TEST(TaskStatementTest, AHostNameIsResolvedAndEachAddressTried) {
  auto cfg = MysqlServer::Shared().Config("");
  cfg.host = "localhost";
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  task::Event done;
  errors::Error err;
  Rows rows;
  rt.Spawn([&] {
    auto [conn, open_err] = Conn::Open(cfg, Deadline(30s));
    err = open_err ? open_err : conn->Run(Deadline(30s), "SELECT 1", {}, &rows, nullptr).err;
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(task::Clock::now() + 60s));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rows.size(), 1u);

  cfg.host = "no-such-host.invalid";
  task::Event failed;
  rt.Spawn([&] {
    err = Conn::Open(cfg, Deadline(30s)).second;
    failed.Set();
  });
  ASSERT_TRUE(failed.WaitUntil(task::Clock::now() + 60s));
  EXPECT_NE(err.Text().find("no-such-host.invalid"), std::string::npos) << err.Text();
  ASSERT_FALSE(rt.Shutdown(30s));
}

TEST(TaskStatementTest, DeadlineEndsAStatementOnATask) {
  auto cfg = MysqlServer::Shared().Config("");
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  task::Event done;
  errors::Error err;
  Deadline::Clock::duration took{};
  rt.Spawn([&] {
    auto [conn, open_err] = Conn::Open(cfg, Deadline(30s));
    if (open_err) {
      err = open_err;
    } else {
      auto t0 = Deadline::Clock::now();
      err = conn->Run(Deadline(100ms), "SELECT SLEEP(5)", {}, nullptr, nullptr).err;
      took = Deadline::Clock::now() - t0;
    }
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(task::Clock::now() + 30s));
  EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_LT(took, 4s);
}

// Twenty tasks share two pooled connections on one runtime thread: a task
// waiting for a connection must suspend, or the tasks holding the two
// could never finish their statements and hand them back.
TEST(TaskStatementTest, WaitForAPooledConnectionSuspendsTheTask) {
  Pool pool(MysqlServer::Shared().Config(""));
  pool.SetMaxOpen(2);
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i) {
    rt.Spawn([&] {
      auto [row, err] = pool.QueryRow(Deadline(60s), "SELECT SLEEP(0.05)");
      if (err) {
        ADD_FAILURE() << err.Message();
        return;
      }
      ok.fetch_add(1);
    });
  }
  ASSERT_FALSE(rt.Shutdown(120s));
  EXPECT_EQ(ok.load(), 20);
  EXPECT_LE(pool.Stats().opened, 2);
}

// A task is handed the pooled connection last used on its own event loop,
// so the statement's waits wake it without a hop to another thread.
TEST(TaskStatementTest, PoolPrefersAConnectionOfTheCallersLoop) {
  Pool pool(MysqlServer::Shared().Config(""));
  task::Runtime rt({.threads = 2});
  auto connection_id = [&](bool hold) {
    auto [row, err] =
        pool.QueryRow(hold ? "SELECT CONNECTION_ID(), SLEEP(0.2)" : "SELECT CONNECTION_ID()");
    EXPECT_FALSE(err) << err.Message();
    return row.Int(0).value_or(-1);
  };
  // One task per loop (spawns from outside take the loops in turn), each
  // holding a connection while the other opens its own.
  int64_t first[2] = {-1, -1};
  int64_t later[2][4] = {};
  task::Event opened[2], go[2], done[2];
  for (int i = 0; i < 2; ++i) {
    rt.Spawn([&, i] {
      first[i] = connection_id(true);
      opened[i].Set();
      for (int round = 0; round < 4; ++round) {
        go[i].Wait();
        go[i].Reset();
        later[i][round] = connection_id(false);
        done[i].Set();
      }
    });
  }
  for (auto& e : opened) ASSERT_TRUE(e.WaitUntil(task::Clock::now() + 30s));
  ASSERT_NE(first[0], first[1]);
  // The loops take turns: last in, first out alone would hand both the
  // same connection.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 2; ++i) {
      done[i].Reset();
      go[i].Set();
      ASSERT_TRUE(done[i].WaitUntil(task::Clock::now() + 30s));
    }
  }
  ASSERT_FALSE(rt.Shutdown(30s));
  for (int i = 0; i < 2; ++i) {
    for (int round = 0; round < 4; ++round)
      EXPECT_EQ(later[i][round], first[i]) << i << " " << round;
  }
}

// A connection the server killed while it sat idle a moment must be
// noticed and replaced before it is handed out again on a task, never
// handed out to fail its statement (which the pool must not retry once
// sent). A check resting on the socket's edges alone misses a close whose
// edge the loop has not yet served when the task asks again. A run of the
// task that hands the connection back and asks again without waiting in
// between gets it unchecked (Conn::Alive); waiting for the KILL is a
// suspension, after which the check must be made.
TEST(TaskStatementTest, KilledIdleConnectionIsReplacedOnATask) {
  auto cfg = MysqlServer::Shared().Config("");
  Pool pool(cfg);
  pool.SetMaxOpen(1);
  Pool admin(cfg);
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  int64_t before = -1, after = -1;
  errors::Error err;
  task::Event done;
  auto body = [&] {
    ASSERT_FALSE(pool.QueryRow("SELECT 1").second);
    auto [row, e1] = pool.QueryRow("SELECT CONNECTION_ID()");  // the same one, back to back
    ASSERT_FALSE(e1) << e1.Message();
    before = row.Int(0).value_or(-1);
    ASSERT_FALSE(admin.Exec(fmt::format("KILL {}", before)).second);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      auto [n, e2] =
          admin.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=?", before);
      gone = !e2 && n.Int(0) == 0;
      if (!gone) task::SleepFor(5ms);
    }
    ASSERT_TRUE(gone);
    auto [again, e3] = pool.QueryRow("SELECT CONNECTION_ID()");
    err = e3;
    after = again.Int(0).value_or(-1);
  };
  rt.Spawn([&] {
    body();  // its assertions may end it early
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(task::Clock::now() + 60s));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(after, before);
  EXPECT_EQ(pool.Stats().dropped, 1);
  EXPECT_EQ(pool.Stats().opened, 2);
  ASSERT_FALSE(rt.Shutdown(30s));
}

// On a task a reply is read only once the socket's wait says it is
// readable (reply_wait.h); every other read is tried at once. Replies of
// every shape must arrive whole, whether they came before the wait (a
// quick server), during it, or past the connector's read-ahead buffer,
// and on a connection that moves between the loops of two runtimes.
TEST(TaskStatementTest, RepliesOfEveryShapeArriveOnTasks) {
  struct Case {
    std::string name;
    std::string sql;
    size_t rows;
    std::string first;  // the first column of the first row, or an error text part
  };
  const std::string big(100000, 'x');  // past the connector's 16 KiB read-ahead
  const std::vector<Case> cases = {
      {"quick", "SELECT 1", 1, "1"},
      {"slow", "SELECT SLEEP(0.2)", 1, "0"},
      {"large", "SELECT REPEAT('x', 100000)", 1, big},
      {"many rows", "SELECT seq FROM mysql.seq_1_to_5000", 5000, "1"},
      {"refused", "SELECT * FROM mysql.no_such_table", 0, "1146"},
  };
  auto cfg = MysqlServer::Shared().Config("");
  Pool pool(cfg);
  pool.SetMaxOpen(1);  // one connection: every case on it, in turn
  task::Runtime a({.threads = 1});
  task::Runtime b({.threads = 1});
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      for (task::Runtime* rt : {&a, &b}) {
        Rows rows;
        errors::Error err;
        task::Event done;
        rt->Spawn([&] {
          auto [r, e] = pool.Query(Deadline(20s), c.sql);
          rows = std::move(r);
          err = e;
          done.Set();
        });
        ASSERT_TRUE(done.WaitUntil(task::Clock::now() + 60s)) << c.name;
        if (c.rows == 0) {
          ASSERT_TRUE(err) << c.name;
          EXPECT_NE(err.Text().find(c.first), std::string::npos) << c.name << ": " << err.Text();
          continue;
        }
        ASSERT_FALSE(err) << c.name << ": " << err.Text();
        ASSERT_EQ(rows.size(), c.rows) << c.name;
        EXPECT_EQ(rows.front().Text(0).value_or(""), c.first) << c.name;
      }
    }
  }
  EXPECT_EQ(pool.Stats().opened, 1);
  EXPECT_EQ(pool.Stats().dropped, 0);
  ASSERT_FALSE(a.Shutdown(30s));
  ASSERT_FALSE(b.Shutdown(30s));
}

}  // namespace
}  // namespace sharesrv::db
