// Counts and awards under concurrency and faults: reports, fissions and the
// first use of a day racing on one player, in one process and in two, with
// writes refused and a row lock held elsewhere.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "internal/players/player.h"
#include "internal/share/server.h"
#include "libs/utils/rand.h"
#include "pkg/db/db.h"
#include "pkg/log/testing.h"
#include "pkg/task/task.h"
#include "pkg/time/clock.h"
#include "testing/harness/process.h"
#include "testing/harness/wait.h"
#include "testing/mysqld/mysqld.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;
using testkit::CountLines;
using testkit::MysqlServer;

constexpr const char* kCountingNow = "2024-03-05 10:00:00";
constexpr const char* kDatabase = "share_counts";
// Set for the second process of TwoProcessesShareOnePlayersCount: "<mysql
// address> <user> <password> <merchant> <reports> <answers file>".
constexpr const char* kChildEnv = "SHARESRV_COUNTING_CHILD";
// Reports sent at once after a first one. A thread-sanitizer build runs a
// report's round many times slower, and a player's rounds queue one after
// another: half as many keep the queue well inside its lock wait there.
#if defined(__SANITIZE_THREAD__)
constexpr int kAtOnce = 25;
#else
constexpr int kAtOnce = 50;
#endif

// What the operations sent out.
struct Recorder {
  std::mutex mu;
  std::vector<api::RequestAward> awards;
  std::vector<StatRow> rows;
  int relations = 0;

  Outbound Out() {
    Outbound o;
    o.insertSLS = [this](std::string_view, const StatRow& row) {
      std::lock_guard lock(mu);
      rows.push_back(row);
    };
    o.updatePromotionData = [](std::string_view, const StatRow&) {};
    o.addUserRelation = [this](uint64_t, uint64_t, std::string_view) {
      std::lock_guard lock(mu);
      ++relations;
    };
    o.GetMch = [](std::string_view) -> errors::Result<pb::MchInfo> {
      pb::MchInfo m;
      m.set_only_success(true);
      return {m, {}};
    };
    o.DetailRequest = [this](const api::RequestAward& req, api::ResponseCommon& resp) {
      std::lock_guard lock(mu);
      awards.push_back(req);
      resp.Code = 0;
      resp.Msg = "ok";
      resp.Prop = R"({"15":100})";
    };
    return o;
  }
  std::vector<int32_t> AwardedTimes() {
    std::lock_guard lock(mu);
    std::vector<int32_t> t;
    for (const auto& a : awards) t.push_back(a.Times);
    std::sort(t.begin(), t.end());
    return t;
  }
};

pb::ArgReport CountingReportArg(const std::string& mch, const std::string& type,
                        const std::string& app_type = "app") {
  pb::ArgReport a;
  a.set_openid("o1");
  a.set_mch_id(mch);
  a.set_req_id("r-count");
  a.set_app_id("7");
  a.set_channel_id("c1");
  a.set_platform(1);
  a.set_uuid("u1");
  a.set_func("t");
  a.set_type(type);
  a.set_method(type == "share" ? 2 : 4);
  a.set_result(1);
  a.set_app_type(app_type);
  return a;
}

// The outcome of reports run at once.
struct Answers {
  std::vector<int32_t> times;  // of the answers that carry one, sorted
  int func_limits = 0;
  int other_errors = 0;
};

// Runs `n` reports of `arg` at once on `srv`: every thread is started and
// waits until `gate` (when given) has returned, so the reports begin
// together.
Answers ReportAtOnce(Server& srv, const pb::ArgReport& arg, int n,
                     const std::function<void()>& gate = {}) {
  std::mutex mu;
  Answers out;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      pb::ReplyReport r;
      errors::Error err = srv.Report(morvex::Background(), arg, &r);
      std::lock_guard lock(mu);
      if (err == errs::FuncLimit) {
        ++out.func_limits;
      } else if (err) {
        ++out.other_errors;
      } else if (r.times() > 0) {
        out.times.push_back(r.times());
      }
    });
  }
  if (gate) gate();
  go.store(true);
  for (auto& t : threads) t.join();
  std::sort(out.times.begin(), out.times.end());
  return out;
}

bool FileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Creates an empty file; whether it could.
bool Touch(const std::string& path) {
  std::ofstream f(path);
  return static_cast<bool>(f);
}

std::vector<int32_t> Range(int32_t from, int32_t to) {
  std::vector<int32_t> v(static_cast<size_t>(to - from + 1));
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<std::string> Fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string SelfExe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

class CountingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kChildEnv) != nullptr) return;  // the child opens its own pool
    ASSERT_EQ(testkit::OpenSchemaEngine(kDatabase), "");
  }
  static void TearDownTestSuite() {
    if (std::getenv(kChildEnv) == nullptr) db::Close();
  }

  void SetUp() override {
    if (std::getenv(kChildEnv) != nullptr) return;
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
    funcpoint::DropAll();
    limit::DropAll();
    libs::utils::SetDrawForTest([](int64_t) { return int64_t{0}; });
  }
  void TearDown() override {
    libs::utils::SetDrawForTest(nullptr);
    players::SetReadTimeoutForTest(std::chrono::milliseconds::zero());
  }

  static void AddRules(const std::string& mch, const std::string& tag, const std::string& func,
                       const std::string& limit) {
    ASSERT_FALSE(
        db::Engine()
            ->Exec("INSERT INTO func (`mch_id`,`tag`,`conf`) VALUES (?,?,?)", mch, tag, func)
            .second);
    ASSERT_FALSE(db::Engine()
                     ->Exec("INSERT INTO `limit` (`mch_id`,`conf`) VALUES (?,?)", mch, limit)
                     .second);
  }
  static void AddPlayer(const std::string& mch, const std::string& openid,
                        const std::string& data) {
    ASSERT_FALSE(db::Engine()
                     ->Exec("INSERT INTO players(`mch_id`,`openid`,`data`,`update`) VALUES "
                            "(?,?,?,'2024-03-05 09:00:00')",
                            mch, openid, data)
                     .second);
  }
  static std::string Stored(const std::string& mch, const std::string& openid) {
    auto [row, err] = db::Engine()->QueryRow(
        "SELECT `data` FROM players WHERE `mch_id`=? AND `openid`=?", mch, openid);
    if (err == db::ErrNoRows) return "<none>";
    EXPECT_FALSE(err) << err.Text();
    return row.Text(0).value_or("");
  }
  static players::PlayerData StoredData(const std::string& mch, const std::string& openid) {
    players::PlayerData d;
    EXPECT_FALSE(d.UnmarshalJSON(Stored(mch, openid)));
    return d;
  }
  static int32_t StoredUses(const std::string& mch) {
    auto d = StoredData(mch, "o1");
    auto it = d.FuncStatusMap.find("t");
    return it == d.FuncStatusMap.end() ? 0 : it->second.Val;
  }

  testkit::PinnedLocalClock clock_{kCountingNow};
  Recorder sent_;
  Server srv_{sent_.Out()};
};

TEST_F(CountingTest, ConcurrentReportsOfOnePlayerCountEveryUse) {
  AddRules("race", "t", R"({"platform":3})", "{}");
  pb::ReplyReport first;
  ASSERT_FALSE(srv_.Report(morvex::Background(), CountingReportArg("race", "ad"), &first));
  ASSERT_EQ(first.times(), 1);

  Answers got = ReportAtOnce(srv_, CountingReportArg("race", "ad"), kAtOnce);
  EXPECT_EQ(got.other_errors, 0);
  EXPECT_EQ(got.times, Range(2, kAtOnce + 1));  // distinct new counts
  EXPECT_EQ(StoredUses("race"), kAtOnce + 1);
  EXPECT_EQ(StoredData("race", "o1").TodayAppAD, kAtOnce + 1);
  // Each counted use is awarded once, with its own count.
  EXPECT_EQ(sent_.AwardedTimes(), Range(1, kAtOnce + 1));
  std::lock_guard lock(sent_.mu);
  ASSERT_EQ(sent_.rows.size(), size_t{kAtOnce + 1});
  std::vector<std::string> uselimits;
  for (const auto& row : sent_.rows) uselimits.push_back(row.at("uselimit"));
  std::sort(uselimits.begin(), uselimits.end());
  EXPECT_EQ(std::unique(uselimits.begin(), uselimits.end()), uselimits.end());
}

// The same on the task runtime the service runs requests on, with one
// thread: a report waiting for its player's turn, or for MySQL, leaves the
// thread to the others.
TEST_F(CountingTest, ConcurrentReportsOnOneRuntimeThreadCountEveryUse) {
  AddRules("tasks", "t", R"({"platform":3})", "{}");
  pb::ReplyReport first;
  ASSERT_FALSE(srv_.Report(morvex::Background(), CountingReportArg("tasks", "ad"), &first));
  ASSERT_EQ(first.times(), 1);

    std::mutex mu;
  Answers got;
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  const pb::ArgReport arg = CountingReportArg("tasks", "ad");
  for (int i = 0; i < kAtOnce; ++i) {
    rt.Spawn([&] {
      pb::ReplyReport r;
      errors::Error err = srv_.Report(morvex::Background(), arg, &r);
      std::lock_guard lock(mu);
      if (err) {
        ++got.other_errors;
      } else {
        got.times.push_back(r.times());
      }
    });
  }
  ASSERT_FALSE(rt.Shutdown(60s)) << "reports still running";
  std::sort(got.times.begin(), got.times.end());
  EXPECT_EQ(got.other_errors, 0);
  EXPECT_EQ(got.times, Range(2, kAtOnce + 1));
  EXPECT_EQ(StoredUses("tasks"), kAtOnce + 1);
  EXPECT_EQ(sent_.AwardedTimes(), Range(1, kAtOnce + 1));
}

// The second process of TwoProcessesShareOnePlayersCount; does nothing in a
// plain run.
TEST_F(CountingTest, ChildProcessReports) {
  const char* args = std::getenv(kChildEnv);
  if (args == nullptr) GTEST_SKIP() << "runs only as the second process of another test";
  auto f = Fields(args);
  ASSERT_EQ(f.size(), 6u) << args;
  db::ResetOptForTest();
  ASSERT_FALSE(db::Init(f[0], f[1], f[2], db::DB({kDatabase}), db::ParseTime()));
  libs::utils::SetDrawForTest([](int64_t) { return int64_t{0}; });
  Recorder sent;
  Server srv(sent.Out());
  // Ready once connected; the reports start when the first process says go.
  bool released = false;
  Answers got = ReportAtOnce(srv, CountingReportArg(f[3], "ad"), std::stoi(f[4]), [&] {
    ASSERT_TRUE(Touch(f[5] + ".ready"));
    released = testkit::WaitUntil([&] { return FileExists(f[5] + ".go"); }, 60s);
  });
  ASSERT_TRUE(released) << "never told to go";
  std::ofstream out(f[5]);
  for (int32_t t : got.times) out << t << "\n";
  out << "errors " << got.other_errors << "\n";
  out << "awards " << sent.AwardedTimes().size() << "\n";
  db::Close();
}

TEST_F(CountingTest, TwoProcessesShareOnePlayersCount) {
  AddRules("two", "t", R"({"platform":3})", "{}");
  pb::ReplyReport first;
  ASSERT_FALSE(srv_.Report(morvex::Background(), CountingReportArg("two", "ad"), &first));
  ASSERT_EQ(first.times(), 1);

  auto& s = MysqlServer::Shared();
  const std::string dir = testkit::MakeTempDir("counting");
  const std::string answers = dir + "/answers";
  const std::string args = s.Addr() + " " + s.user() + " " + s.password() + " two 25 " + answers;
  ASSERT_EQ(Fields(args).size(), 6u) << "a field with a blank";
  testkit::ChildProcess child;
  ::setenv(kChildEnv, args.c_str(), 1);
  const bool started = child.Start({SelfExe(), "--gtest_filter=CountingTest.ChildProcessReports"},
                                   dir + "/child.log");
  ::unsetenv(kChildEnv);
  ASSERT_TRUE(started);

  // Both processes report at the same time: the child waits for the go
  // until it is connected and its threads are started, as are these.
  bool ready = false;
  Answers mine = ReportAtOnce(srv_, CountingReportArg("two", "ad"), 25, [&] {
    ready =
        testkit::WaitUntil([&] { return FileExists(answers + ".ready") || !child.Running(); }, 60s);
    ready = ready && FileExists(answers + ".ready");
    Touch(answers + ".go");
  });
  ASSERT_TRUE(ready) << testkit::ReadFile(dir + "/child.log");
  for (int i = 0; i < 1200 && child.Running(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(child.Running()) << testkit::ReadFile(dir + "/child.log");

  std::ifstream in(answers);
  ASSERT_TRUE(in) << testkit::ReadFile(dir + "/child.log");
  std::vector<int32_t> all = mine.times;
  std::string line;
  int child_errors = -1;
  size_t child_awards = 0;
  while (std::getline(in, line)) {
    if (line.rfind("errors ", 0) == 0) {
      child_errors = std::stoi(line.substr(7));
    } else if (line.rfind("awards ", 0) == 0) {
      child_awards = std::stoul(line.substr(7));
    } else {
      all.push_back(std::stoi(line));
    }
  }
  testkit::RemoveTree(dir);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(mine.other_errors, 0);
  EXPECT_EQ(child_errors, 0);
  EXPECT_EQ(all, Range(2, 51));
  EXPECT_EQ(StoredUses("two"), 51);
  EXPECT_EQ(sent_.AwardedTimes().size() + child_awards, 51u);
}

TEST_F(CountingTest, AwardCapsHoldUnderConcurrency) {
  struct Case {
    const char* mch;
    const char* type;
    const char* limit;
    int32_t players::PlayerData::*today;
  } cases[] = {
      {"cap-ad", "ad", R"({"daily_ad":5})", &players::PlayerData::TodayAwardAds},
      {"cap-share", "share", R"({"mini_game_share_show_normal":5})",
       &players::PlayerData::TodayAwardShares},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mch);
    AddRules(c.mch, "m-t", R"({"platform":3,"is_award":true,"is_award_ad":true})", c.limit);
    {
      std::lock_guard lock(sent_.mu);
      sent_.awards.clear();
    }
    Answers got = ReportAtOnce(srv_, CountingReportArg(c.mch, c.type, "minigame"), 20);
    EXPECT_EQ(got.other_errors, 0);
    EXPECT_EQ(got.times, Range(1, 5));
    EXPECT_EQ(got.func_limits, 15);
    EXPECT_EQ(sent_.AwardedTimes(), Range(1, 5));  // exactly the cap
    players::PlayerData d = StoredData(c.mch, "o1");
    EXPECT_EQ(d.*c.today, 5);
    EXPECT_EQ(d.FuncStatusMap.at("t").Val, 5);
  }
}

// A report whose save found the player saved by another request in between
// runs again on the fresh record: its answer and its statistics row are the
// round's that saved, with nothing left of the round before. The share's
// acceptance draw marks each round; the first also saves the player from
// elsewhere, after this report read it.
TEST_F(CountingTest, RerunReportAnswersAsTheRoundThatSaved) {
  struct Case {
    const char* mch;
    int64_t first_draw, second_draw;  // 99 rejects the share, 0 accepts it
    int32_t status;
    const char* msg;
    int32_t times;
    const char* result;
    const char* func_prop;
    int32_t reject_count;  // stored
  } cases[] = {
      {"rerun-ok", 99, 0, 0, "ok", 1, "ok", "15", 0},
      {"rerun-reject", 0, 99, errs::ErrCode(errs::ShareReject), "", 0, "reject", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mch);
    AddRules(c.mch, "t", R"({"platform":3,"start_prob":50,"reject_limit":{"min":0,"max":10}})",
             "{}");
    AddPlayer(c.mch, "o1", R"({"up":"2024-03-05 09:00:00"})");
    {
      std::lock_guard lock(sent_.mu);
      sent_.awards.clear();
      sent_.rows.clear();
    }
    int draws = 0;
    int pauses = 0;  // the rerun's pause draws from the same source
    const int64_t first_pause = std::chrono::microseconds(players::kSaveRetryPauseMin).count();
    libs::utils::SetDrawForTest([&](int64_t n) {
      if (n == first_pause) {
        ++pauses;
        return int64_t{0};
      }
      if (++draws > 1) return c.second_draw;
      players::Player other(c.mch, "o1");
      EXPECT_FALSE(other.GetPlayerData(players::kReadTimeout));
      other.Data.AD++;
      EXPECT_FALSE(other.Save());
      return c.first_draw;
    });
    pb::ReplyReport r;
    errors::Error err = srv_.Report(morvex::Background(), CountingReportArg(c.mch, "share"), &r);
    libs::utils::SetDrawForTest([](int64_t) { return int64_t{0}; });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(draws, 2);  // one round more
    EXPECT_EQ(pauses, 1);  // after a pause
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.msg(), c.msg);
    EXPECT_EQ(r.times(), c.times);
    EXPECT_EQ(r.shared(), c.times);  // today's shares as saved
    EXPECT_EQ(r.prop_size(), c.times);

    players::PlayerData d = StoredData(c.mch, "o1");
    EXPECT_EQ(d.AD, 1);  // the other save is kept
    EXPECT_EQ(d.TodayShareToGroup, c.times);
    EXPECT_EQ(d.ShareRejectCount, c.reject_count);
    EXPECT_EQ(d.FuncStatusMap.at("t").Val, c.times);
    EXPECT_EQ(sent_.AwardedTimes().size(), static_cast<size_t>(c.times));
    std::lock_guard lock(sent_.mu);
    ASSERT_EQ(sent_.rows.size(), 1u);
    EXPECT_EQ(sent_.rows[0].at("result"), c.result);
    EXPECT_EQ(sent_.rows[0].at("uselimit"), std::to_string(c.times));
    EXPECT_EQ(sent_.rows[0].at("func_prop"), c.func_prop);
  }
}

// A fission whose inviter was saved from elsewhere between its read and its
// save counts again on the fresh record, from the inviter's read: the
// relation is added once. The other write lands at the first clock read
// after the relation, the daily reset right after the inviter's read; the
// clock holds its lock while the test's function runs, so the write is a
// plain statement, not a Player of its own.
TEST_F(CountingTest, RerunFissionAddsTheRelationOnce) {
  const std::string inviter = R"({"up":"2024-03-05 09:00:00","fu":3,"t_fu":1,"fusc":6})";
  const std::string written = R"({"up":"2024-03-05 09:00:00","fu":3,"t_fu":1,"fusc":6,"ad":1})";
  AddPlayer("fr", "42", inviter);
  AddPlayer("fr", "43", inviter);
  const time::TimePoint pinned = time::Now();
  const std::thread::id self = std::this_thread::get_id();
  int relations = 0;
  int reads = 0;  // clock reads of the fission itself
  bool armed = false;
  Outbound out = sent_.Out();
  out.addUserRelation = [&](uint64_t, uint64_t from, std::string_view) {
    ++relations;
    armed = from == 42;
  };
  Server srv(out);
  time::SetNowForTest([&] {
    if (std::this_thread::get_id() != self) return pinned;
    ++reads;
    if (armed) {
      armed = false;
      auto [res, err] = db::Engine()->Exec(
          "UPDATE players SET `data`=? WHERE `mch_id`='fr' AND `openid`='42'", written);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(res.rows_affected, 1);
    }
    return pinned;
  });
  auto fission = [&](const char* from, int& clock_reads) {
    pb::ArgFission a;
    a.set_openid("o1");
    a.set_mch_id("fr");
    a.set_userid("100");
    a.set_fromuserid(from);
    a.set_userprop("0");
    pb::ResponseCommonStatus r;
    reads = 0;
    errors::Error err = srv.Fission(morvex::Background(), a, &r);
    clock_reads = reads;
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.msg(), "ok");
  };
  int plain = 0, rerun = 0;
  fission("43", plain);  // nothing in between
  fission("42", rerun);
  clock_.Set(kCountingNow);
  EXPECT_GT(rerun, plain);  // the read and the round ran again
  EXPECT_EQ(relations, 2);
  for (const char* id : {"42", "43"}) {
    SCOPED_TRACE(id);
    players::PlayerData d = StoredData("fr", id);
    EXPECT_EQ(d.FissionUsers, 4);
    EXPECT_EQ(d.TodayFissionUsers, 2);
    EXPECT_EQ(d.FissionUserShareCount, 0);
  }
  EXPECT_EQ(StoredData("fr", "42").AD, 1);
}

// The tests that count log entries run at a second of their own: the
// logger admits only so many entries of one text within a second of the
// (pinned) clock.
TEST_F(CountingTest, FailedSaveGrantsNoAward) {
  clock_.Set("2024-03-05 10:00:05");
  AddRules("ro", "t", R"({"platform":3})", "{}");
  AddPlayer("ro", "o1", R"({"up":"2024-03-05 09:00:00","fsm":{"t":{"v":2,"lt":1709600400}}})");
  const std::string before = Stored("ro", "o1");
  auto& s = MysqlServer::Shared();
  ASSERT_EQ(s.RootExec("CREATE TRIGGER ro_update BEFORE UPDATE ON players FOR EACH ROW "
                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='players are read-only';"
                       "CREATE TRIGGER ro_insert BEFORE INSERT ON players FOR EACH ROW "
                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='players are read-only'",
                       kDatabase),
            "");
  log::CaptureForTest cap;
  for (int i = 0; i < 5; ++i) {
    pb::ReplyReport r;
    EXPECT_FALSE(srv_.Report(morvex::Background(), CountingReportArg("ro", "ad"), &r));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.msg(), "ok");
    EXPECT_EQ(r.times(), 3);
    EXPECT_TRUE(r.prop().empty());
  }
  // A player never stored before is refused the same way.
  pb::ArgReport fresh = CountingReportArg("ro", "ad");
  fresh.set_openid("o-new");
  pb::ReplyReport r;
  EXPECT_FALSE(srv_.Report(morvex::Background(), fresh, &r));
  EXPECT_EQ(r.times(), 1);
  EXPECT_EQ(s.RootExec("DROP TRIGGER ro_update; DROP TRIGGER ro_insert", kDatabase), "");

  EXPECT_TRUE(sent_.AwardedTimes().empty());
  EXPECT_EQ(Stored("ro", "o1"), before);
  EXPECT_EQ(Stored("ro", "o-new"), "<none>");
  int entries = 0, of_o1 = 0;
  for (const std::string& line : cap.Lines()) {
    if (line.find("player data was not saved, no award granted") == std::string::npos) continue;
    ++entries;
    of_o1 += line.find(R"("openid":"o1")") != std::string::npos;
    EXPECT_NE(line.find(R"("msg":"[resp] - Report")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("req_id":"r-count")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("func":"t")"), std::string::npos) << line;
    EXPECT_NE(line.find("players are read-only"), std::string::npos) << line;
    EXPECT_TRUE(line.find(R"("times":3)") != std::string::npos ||
                line.find(R"("times":1)") != std::string::npos)
        << line;
  }
  EXPECT_EQ(entries, 6);
  EXPECT_EQ(of_o1, 5);
}

TEST_F(CountingTest, RowLockHeldElsewhereEndsTheReportWithinTheBound) {
  clock_.Set("2024-03-05 10:00:10");
  AddRules("held", "t", R"({"platform":3})", "{}");
  AddPlayer("held", "o1", R"({"up":"2024-03-05 09:00:00"})");
  const std::string before = Stored("held", "o1");
  auto holder = testkit::OneConnectionPool();  // the transaction keeps its connection
  ASSERT_FALSE(holder->Exec("BEGIN").second);
  ASSERT_FALSE(holder->Query("SELECT `id` FROM players WHERE `mch_id`='held' FOR UPDATE").second);
  log::CaptureForTest cap;
  pb::ReplyReport r;
  auto start = std::chrono::steady_clock::now();
  errors::Error err = srv_.Report(morvex::Background(), CountingReportArg("held", "ad"), &r);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(holder->Exec("ROLLBACK").second);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.times(), 1);
  EXPECT_LT(took, players::kSaveStatementTimeout + 3s);  // not the 30 s of the connector
  EXPECT_TRUE(sent_.AwardedTimes().empty());
  EXPECT_EQ(Stored("held", "o1"), before);
  EXPECT_EQ(CountLines(cap, "Lock wait timeout exceeded"), 2u);  // the warning and the entry
  EXPECT_EQ(CountLines(cap, "no award granted"), 1u);
}

// A report whose save gets no answer (the server stops between the player's
// read and the save) ends the save at the client's bound and grants
// nothing. The statement may still commit once the server runs again, so it
// is neither repeated nor rerun: the use is stored once at most.
TEST_F(CountingTest, SaveWithoutAnswerGrantsNoAward) {
  clock_.Set("2024-03-05 10:00:15");
  AddRules("hung", "t", R"({"platform":3,"start_prob":50,"reject_limit":{"min":0,"max":10}})",
           "{}");
  AddPlayer("hung", "o1", R"({"up":"2024-03-05 09:00:00"})");
  auto& s = MysqlServer::Shared();
  struct Resumer {
    ~Resumer() { MysqlServer::Shared().Resume(); }
  } resume_at_exit;
  int draws = 0;
  bool paused = false;
  // The share's acceptance draw comes after the read, before the save.
  libs::utils::SetDrawForTest([&](int64_t) {
    if (++draws == 1) paused = s.Pause();
    return int64_t{0};
  });
  log::CaptureForTest cap;
  const auto dropped = db::Engine()->Stats().dropped;
  pb::ReplyReport r;
  const auto start = std::chrono::steady_clock::now();
  errors::Error err = srv_.Report(morvex::Background(), CountingReportArg("hung", "share"), &r);
  const auto took = std::chrono::steady_clock::now() - start;
  libs::utils::SetDrawForTest([](int64_t) { return int64_t{0}; });
  ASSERT_TRUE(s.Resume());
  ASSERT_TRUE(paused);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(draws, 1);  // not rerun
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.msg(), "ok");
  EXPECT_EQ(r.times(), 1);
  EXPECT_TRUE(r.prop().empty());
  EXPECT_TRUE(sent_.AwardedTimes().empty());
  EXPECT_GE(took, players::kSaveStatementTimeout);
  EXPECT_LT(took, players::kSaveStatementTimeout + 10s);  // never hung
  EXPECT_EQ(db::Engine()->Stats().dropped, dropped + 1);
  EXPECT_EQ(CountLines(cap, "player data was not saved, no award granted"), 1u);
  // The pool's outage warning naming MySQL, the save's warning and the entry.
  EXPECT_EQ(CountLines(cap, "context deadline exceeded"), 3u);
  EXPECT_EQ(CountLines(cap, R"("msg":"mysql failing")"), 1u);
  EXPECT_LE(StoredUses("hung"), 1);
}

TEST_F(CountingTest, ConcurrentFissionsOfOneInviterCountEach) {
  AddPlayer("fi", "42", R"({"up":"2024-03-05 09:00:00","fu":3,"t_fu":1,"fusc":6})");
  std::mutex mu;
  int ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      pb::ArgFission a;
      a.set_openid("o1");
      a.set_mch_id("fi");
      a.set_userid(std::to_string(100 + i));
      a.set_fromuserid("42");
      a.set_userprop("0");
      pb::ResponseCommonStatus r;
      errors::Error err = srv_.Fission(morvex::Background(), a, &r);
      std::lock_guard lock(mu);
      if (!err && r.status() == 0 && r.msg() == "ok") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  players::PlayerData d = StoredData("fi", "42");
  EXPECT_EQ(d.FissionUsers, 23);
  EXPECT_EQ(d.TodayFissionUsers, 21);
  EXPECT_EQ(d.FissionUserShareCount, 0);
  std::lock_guard lock(sent_.mu);
  EXPECT_EQ(sent_.relations, 20);  // one relation each, however many rounds
  EXPECT_EQ(sent_.rows.size(), 20u);
}

TEST_F(CountingTest, FirstUseOfTheDayRacingReportsLosesNoCount) {
  // The function was last used yesterday: every share-data request and every
  // report may start its new day, and none may wipe a counted use.
  AddRules("day", "t", R"({"allow_action_type":4,"platform":3})",
           R"({"ad_channel_appid":{"c1":["7"]}})");
  AddPlayer("day", "o1",
            R"({"up":"2024-03-04 22:00:00","fsm":{"t":{"v":7,"lt":)" +
                std::to_string(testkit::PinnedLocalClock::Unix("2024-03-04 22:00:00")) + "}}}");
  pb::ArgShare share;
  share.set_openid("o1");
  share.set_mch_id("day");
  share.set_app_type("app");
  share.set_func("t");
  share.set_app_id("7");
  share.set_channel_id("c1");
  share.set_platform(2);

  // Every request must read the player to count: 24 reads at once on one
  // database may outlast the service's read bound on a loaded run, and a
  // request whose read ran out rightly saves nothing.
  players::SetReadTimeoutForTest(std::chrono::seconds(30));
  std::mutex mu;
  Answers reports;
  int shares_ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        api::RespShareData r;
        errors::Error err = srv_.ShareData(morvex::Background(), share, &r);
        std::lock_guard lock(mu);
        if (!err && r.Type == "ad") ++shares_ok;
        return;
      }
      pb::ReplyReport r;
      errors::Error err = srv_.Report(morvex::Background(), CountingReportArg("day", "ad"), &r);
      std::lock_guard lock(mu);
      if (err) {
        ++reports.other_errors;
      } else {
        reports.times.push_back(r.times());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(reports.times.begin(), reports.times.end());
  EXPECT_EQ(shares_ok, 12);
  EXPECT_EQ(reports.other_errors, 0);
  EXPECT_EQ(reports.times, Range(1, 12));  // counted from the new day's 0
  players::PlayerData d = StoredData("day", "o1");
  EXPECT_EQ(d.FuncStatusMap.at("t"),
            (players::FuncStatus{12, testkit::PinnedLocalClock::Unix(kCountingNow)}));
  EXPECT_EQ(d.TodayAppAD, 12);
}

}  // namespace
}  // namespace sharesrv::share
