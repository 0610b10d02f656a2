/*
 * Runs domain selection against a real MySQL server and checks which domain each call answers.
 * Each test files its rows under merchant ids of its own, because loaded lists stay in the
 * process-wide store from one test to the next. Time comes from a fake clock that a test moves by
 * hand, and the server's query log shows how many loads took place. The expected values pin the
 * order of the fallback keys, the exact point at which a list rotates, and what a reset or a
 * failed load leaves behind.
 */
#include "internal/domain/domain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "pkg/cache/keyed_loader.h"
#include "pkg/db/db.h"
#include "pkg/time/clock.h"
#include "testing/mysqld/mysqld.h"
#include "testing/querylog/querylog.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::domain {
namespace {

using namespace std::chrono_literals;
using testkit::MysqlServer;

// Must stay a literal piece of the SELECT in select.cpp, or the load counts drop to 0. The INSERT
// in Add has `status` between these columns, so it is not counted.
constexpr std::string_view kDomainQuery = "`channel_id`, `type`, `used` FROM domain WHERE";

// The defaults make an active row of pool 1 under the bare key (no app, no channel, region 0), so
// a test names only what differs.
struct Row {
  std::string url;
  std::string app = "";
  std::string channel = "";
  int32_t region = 0;
  int8_t used = 1;
  int8_t status = 1;
};

class DomainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(testkit::OpenLoggedSchema(), "");
    // A failed first load is read again by the very next call.
    SetLoadOptions({.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
  }
  static void TearDownTestSuite() { db::Close(); }

  // Clearing the log makes Queries() count this test's loads alone.
  void SetUp() override {
    ASSERT_EQ(testkit::ClearQueryLog(MysqlServer::Shared()), "");
    now_ = time::FromUnixSeconds(1700000000);
    // The clock reads now_ on each call, so assigning now_ is enough to move time.
    time::SetNowForTest([this] { return now_; });
  }
  // The installed clock captures this fixture and must be gone before the fixture is destroyed.
  void TearDown() override { time::SetNowForTest(nullptr); }

  // Rows go in list order, which the rotation tests expect back as X, then Y. A merchant that is
  // already loaded does not see new rows until Reset.
  static void Add(const std::string& mch, const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      auto [res, err] = db::Engine()->Exec(
          "INSERT INTO domain(`mch_id`,`url`,`region`,`app_id`,`channel_id`,`status`,`used`) "
          "VALUES(?,?,?,?,?,?,?)",
          mch, r.url, r.region, r.app, r.channel, r.status, r.used);
      ASSERT_FALSE(err) << err.Text();
    }
  }

  // The domain of one call, or the error's text.
  static std::string Pick(const std::string& mch, const std::string& app,
                          const std::string& channel, int32_t region, int8_t used = 1,
                          std::optional<int32_t> type = {}, std::optional<int32_t> loop = {}) {
    // The prefix keeps an error apart from a domain, so one string comparison covers both
    // outcomes.
    auto [d, err] = SelectDomain(mch, app, channel, region, used, type, loop);
    return err ? "error: " + err.Text() : d;
  }

  static int64_t Queries() { return testkit::CountExecuted(kDomainQuery); }

  time::TimePoint now_;
};

const std::string kNoDomain = "error: no domain available";

// Region 440305 is tried as 440300, then 440000, then 0 with the asked app and channel, which
// leaves W at 0 for the remaining fallbacks. Region 50 is below 100000, so it skips these levels
// and stays W itself.
TEST_F(DomainTest, FallbackChain) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* app;
    const char* channel;
    int32_t region;
    std::string want;
  } cases[] = {
      {"bare key on the first call", {{.url = "bare"}}, "", "", 0, "bare"},
      {"own key",
       {{.url = "own", .app = "A", .channel = "C", .region = 440305}, {.url = "bare"}},
       "A",
       "C",
       440305,
       "own"},
      {"city before province",
       {{.url = "prov", .app = "A", .channel = "C", .region = 440000},
        {.url = "city", .app = "A", .channel = "C", .region = 440300}},
       "A",
       "C",
       440305,
       "city"},
      {"province",
       {{.url = "prov", .app = "A", .channel = "C", .region = 440000}},
       "A",
       "C",
       440305,
       "prov"},
      {"region 0 of app and channel",
       {{.url = "zero", .app = "A", .channel = "C"}},
       "A",
       "C",
       440305,
       "zero"},
      // The province level is walked only with the request's channel, and W is 0.
      {"province of the app without channel is not walked",
       {{.url = "p", .app = "A", .region = 440000}},
       "A",
       "C",
       440305,
       kNoDomain},
      {"the same without a channel walks it",
       {{.url = "p", .app = "A", .region = 440000}},
       "A",
       "",
       440305,
       "p"},
      {"app without channel", {{.url = "ac", .app = "A"}}, "A", "C", 440305, "ac"},
      {"channel without app", {{.url = "c", .channel = "C"}}, "A", "C", 440305, "c"},
      {"app without channel before channel without app",
       {{.url = "c", .channel = "C"}, {.url = "a", .app = "A"}},
       "A",
       "C",
       440305,
       "a"},
      {"bare last", {{.url = "bare"}, {.url = "other", .app = "B"}}, "A", "C", 440305, "bare"},
      {"short region is its own W", {{.url = "w", .app = "A", .region = 50}}, "A", "C", 50, "w"},
      {"short region then 0", {{.url = "w0", .app = "A"}}, "A", "C", 50, "w0"},
      {"W of a multiple of a million is itself",
       {{.url = "m", .region = 1000000}},
       "A",
       "",
       1000000,
       "m"},
      {"other pool", {{.url = "u2", .used = 2}}, "A", "C", 440305, kNoDomain},
      {"inactive and empty rows", {{.url = "off", .status = 0}, {.url = ""}}, "", "", 0, kNoDomain},
      {"nothing for the bare key", {{.url = "x", .app = "A"}}, "", "", 0, kNoDomain},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh merchant per case, since the lists of an earlier one would still be loaded and hide
    // the new rows.
    const std::string mch = "chain" + std::to_string(n++);
    Add(mch, c.rows);
    EXPECT_EQ(Pick(mch, c.app, c.channel, c.region), c.want) << c.name;
  }
}

TEST_F(DomainTest, RotationKinds) {
  Add("robin", {{.url = "X"}, {.url = "Y"}});
  std::vector<std::string> got;
  // The count is compared with the loop before the use is added, so loop 2 gives three uses: the
  // fourth call finds 3 > 2 and advances. The seventh wraps from Y back to X.
  for (int i = 0; i < 7; ++i) got.push_back(Pick("robin", "", "", 0, 1, Robin, 2));
  EXPECT_EQ(got, (std::vector<std::string>{"X", "X", "X", "Y", "Y", "Y", "X"}));

  struct Case {
    int32_t type;
    // Type 7 stands for the types that are neither Robin nor Day, which rotate hourly.
    std::chrono::seconds period;
  } timed[] = {{Day, 24h}, {Hour, 1h}, {7, 1h}};
  int n = 0;
  for (const auto& c : timed) {
    const std::string mch = "timed" + std::to_string(n++);
    Add(mch, {{.url = "X"}, {.url = "Y"}});
    // The first Pick loads the merchant and stamps the turn time with this same instant, so the
    // period counts from here.
    const auto loaded = now_;
    EXPECT_EQ(Pick(mch, "", "", 0, 1, c.type), "X");
    now_ = loaded + c.period;  // exactly the period: not yet
    EXPECT_EQ(Pick(mch, "", "", 0, 1, c.type), "X") << c.type;
    now_ = loaded + c.period + 1s;
    EXPECT_EQ(Pick(mch, "", "", 0, 1, c.type), "Y") << c.type;
    // The advance restamped the turn time, so a second call at the same instant stays on Y.
    EXPECT_EQ(Pick(mch, "", "", 0, 1, c.type), "Y") << c.type;
    now_ = loaded;  // a clock stepping back changes nothing
    EXPECT_EQ(Pick(mch, "", "", 0, 1, c.type), "Y") << c.type;
    // The last advance was at period + 1s, so this is again one second more than a full period
    // after it.
    now_ = loaded + 2 * c.period + 2s;
    EXPECT_EQ(Pick(mch, "", "", 0, 1, c.type), "X") << c.type;
  }
}

TEST_F(DomainTest, LoopCountDefaultsTo10000) {
  int n = 0;
  for (std::optional<int32_t> loop :
       {std::optional<int32_t>(0), std::optional<int32_t>(-5), std::optional<int32_t>()}) {
    const std::string mch = "loop" + std::to_string(n++);
    Add(mch, {{.url = "X"}, {.url = "Y"}});
    int xs = 0;
    // As the comparison is "more than", a loop of 10000 serves the first domain 10001 times, and
    // the next call is the first to answer Y.
    for (int i = 0; i < 10001; ++i) xs += Pick(mch, "", "", 0, 1, Robin, loop) == "X";
    EXPECT_EQ(xs, 10001);
    EXPECT_EQ(Pick(mch, "", "", 0, 1, Robin, loop), "Y");
  }
}

// Loop 1 gives each domain two uses. The third call answers Y only because both keys count on one
// record; with a record per key it would be the second use of X.
TEST_F(DomainTest, FallbackSharesTheFoundRecord) {
  Add("share", {{.url = "X", .app = "A"}, {.url = "Y", .app = "A"}});
  // Through the asked key (A, C) and the found key (A, "") alike.
  EXPECT_EQ(Pick("share", "A", "C", 440305, 1, Robin, 1), "X");
  EXPECT_EQ(Pick("share", "A", "", 0, 1, Robin, 1), "X");
  EXPECT_EQ(Pick("share", "A", "C", 440305, 1, Robin, 1), "Y");
  EXPECT_EQ(Pick("share", "A", "", 0, 1, Robin, 1), "Y");
}

TEST_F(DomainTest, AMissDoesNotDecideALaterChain) {
  // Filed only under the channel: (A, "") finds nothing, while (A, C) passes
  // (A, "") on its way to ("", C). Either order gives the same answers.
  Add("miss", {{.url = "c", .channel = "C"}});
  EXPECT_EQ(Pick("miss", "A", "", 0), kNoDomain);
  EXPECT_EQ(Pick("miss", "A", "C", 0), "c");
  EXPECT_EQ(Pick("miss", "A", "", 0), kNoDomain);
  Add("miss2", {{.url = "c", .channel = "C"}});
  EXPECT_EQ(Pick("miss2", "A", "C", 0), "c");
  EXPECT_EQ(Pick("miss2", "A", "", 0), kNoDomain);
}

// A read that finds no rows is still a success, so the empty result is published and kept. Six
// calls over four different regions therefore cost one query.
TEST_F(DomainTest, MerchantWithoutDomainsIsQueriedOnceUntilReset) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pick("none", "A", "C", 440305), kNoDomain);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pick("none", "A", "C", 100000 + i), kNoDomain);
  EXPECT_EQ(Queries(), 1);
  Add("none", {{.url = "late"}});
  // Without the reset the new row would stay unseen, as inserting does not touch the loaded lists.
  Reset("none");
  EXPECT_EQ(Pick("none", "A", "C", 440305), "late");
  EXPECT_EQ(Queries(), 2);
}

// One id is the beginning of the other and goes on with "_", so a drop that matched by prefix
// would also take "d_x" and cost another query.
TEST_F(DomainTest, ResetDropsOneMerchantAndRestartsItsRotation) {
  Add("d", {{.url = "X"}, {.url = "Y"}});
  Add("d_x", {{.url = "Z"}});
  EXPECT_EQ(Pick("d", "", "", 0, 1, Robin, 1), "X");
  EXPECT_EQ(Pick("d", "", "", 0, 1, Robin, 1), "X");
  EXPECT_EQ(Pick("d_x", "", "", 0), "Z");
  ASSERT_EQ(Queries(), 2);
  Reset("d");
  EXPECT_EQ(Pick("d_x", "", "", 0), "Z");  // still loaded
  EXPECT_EQ(Queries(), 2);
  // X has already had its two uses for loop 1, so a record that survived the reset would answer Y
  // here.
  EXPECT_EQ(Pick("d", "", "", 0, 1, Robin, 1), "X");  // read again, rotation afresh
  EXPECT_EQ(Pick("d", "", "", 0, 1, Robin, 1), "X");
  EXPECT_EQ(Pick("d", "", "", 0, 1, Robin, 1), "Y");
  EXPECT_EQ(Queries(), 3);
}

TEST_F(DomainTest, FailedFirstLoadIsRetried) {
  Add("retry", {{.url = "X"}});
  auto& s = MysqlServer::Shared();
  ASSERT_EQ(s.RootExec("RENAME TABLE domain TO domain_away", "share"), "");
  auto [d, err] = SelectDomain("retry", "", "", 0, 1);
  // Renamed back before the assertions, because a failing ASSERT leaves the test and would keep
  // the table away from the later ones.
  ASSERT_EQ(s.RootExec("RENAME TABLE domain_away TO domain", "share"), "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, errs::NoDomain)) << err.Text();
  EXPECT_NE(err, errs::NoDomain);  // wrapped with the driver's text
  EXPECT_NE(err.Text().find("domain"), std::string::npos);
  EXPECT_EQ(Pick("retry", "", "", 0), "X");
  EXPECT_EQ(Pick("retry", "A", "", 0), "X");
}

TEST_F(DomainTest, LoadThatRunsOutOfTimeIsTriedAgain) {
  Add("slow", {{.url = "X"}});
  // The load must give up while the table is locked, so the limit is short.
  SetLoadOptions({.timeout = 300ms, .retry_min = 0ms, .retry_max = 0ms});
  {
    // The lock lives only in this block, so the read after it can succeed.
    testkit::TableLock lock("domain");
    ASSERT_TRUE(lock.ok());
    auto [d, err] = SelectDomain("slow", "", "", 0, 1);
    EXPECT_TRUE(errors::Is(err, errs::NoDomain)) << err.Text();
    EXPECT_NE(err, errs::NoDomain);
  }
  // The options belong to the process-wide store, so the suite's values are put back for the tests
  // that follow.
  SetLoadOptions({.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
  EXPECT_EQ(Pick("slow", "", "", 0), "X");
}

TEST_F(DomainTest, ConcurrentUsesNeitherTearNorLoseCounts) {
  Add("busy", {{.url = "X"}, {.url = "Y"}});
  // Loop 9 means ten uses per domain, so 8 * 250 = 2000 calls make 200 runs, shared evenly by X
  // and Y.
  constexpr int kThreads = 8, kCalls = 250, kLoop = 9;
  std::atomic<int> xs{0}, ys{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads read now_ through the fake clock, so it must not be assigned until they are
    // joined.
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string d = Pick("busy", "A", "C", 440305, 1, Robin, kLoop);
        if (d == "X") ++xs;
        if (d == "Y") ++ys;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 2000 uses in runs of 10: exactly 1000 each when no use is lost.
  EXPECT_EQ(xs.load(), 1000);
  EXPECT_EQ(ys.load(), 1000);
  // The threads' first calls come together, yet they share a single load.
  EXPECT_EQ(Queries(), 1);
}

}  // namespace
}  // namespace sharesrv::domain
