/*
 * Exercises the limit store against a real database engine: what is remembered after a load, when
 * a failed load is tried again, and how change events rank against table rows. The store and
 * engine are shared by the whole process, so each test starts from an empty table and an empty
 * store. The timing tests hold a lock on the table to keep a load running for as long as they
 * need.
 */
#include "internal/limit/store.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pkg/db/db.h"
#include "pkg/log/testing.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::limit {
namespace {

using namespace std::chrono_literals;
using testkit::CountLines;
using testkit::TableLock;

class LimitStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaEngine("share"), ""); }
  static void TearDownTestSuite() { db::Close(); }

  void SetUp() override {
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM `limit`").second);
    // Clearing the table is not enough: records and remembered absences from an earlier test would
    // still answer lookups.
    DropAll();
    SetLoadOptions({.timeout = 2s, .retry_min = 200ms, .retry_max = 400ms});
  }
  // Puts the default load options back, so one test's short times do not reach whatever runs next.
  void TearDown() override { SetLoadOptions({}); }

  static void AddRow(const std::string& mch, const std::string& conf) {
    auto err =
        db::Engine()->Exec("INSERT INTO `limit` (`mch_id`, `conf`) VALUES (?,?)", mch, conf).second;
    // A fatal assertion in a helper returns from the helper only; the calling test goes on and
    // fails at its end.
    ASSERT_FALSE(err) << err.Text();
  }
};

TEST_F(LimitStoreTest, RowsDecodeAndMissingOrBadRowsAreRememberedOnce) {
  AddRow("good", R"({"daily_ad":3,"level_fission":{"1":{"min":0,"max":10}}})");
  AddRow("bad", R"({"daily_ad":"three"})");
  log::CaptureForTest cap;

  auto [lim, err] = GetLimit("good");
  ASSERT_FALSE(err);
  EXPECT_EQ(lim->DailyAD, 3);
  EXPECT_EQ(lim->Level(5), 1);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetLimit("missing").second, errLimitNotFound);
    EXPECT_EQ(GetLimit("bad").second, errLimitNotFound);
  }
  // Queried once: a row added later is not read.
  AddRow("missing", R"({"daily_ad":1})");
  EXPECT_EQ(GetLimit("missing").second, errLimitNotFound);
  // Three lookups but one warning shows that the absence was remembered. The count is taken before
  // the explicit load of "nothing" below, which logs the same text again.
  EXPECT_EQ(CountLines(cap,
                       "the new limit conf has errors and the old will still be used: sql: "
                       "no rows in result set"),
            1u);
  EXPECT_EQ(CountLines(cap,
                       "init limit with merchant failed: \\\"daily_ad\\\": json: cannot "
                       "unmarshal string into int32"),
            1u);

  // An explicit load reads again and reports what it found.
  EXPECT_EQ(InitWithMch("nothing"), db::ErrNoRows);
  // The row added above is found now, and this load replaces the remembered absence.
  EXPECT_FALSE(InitWithMch("missing"));
  EXPECT_EQ(GetLimit("missing").first->DailyAD, 1);
  // Without the drop, the lookup below would still return the cached 3 instead of the updated 9.
  DropMerchant("good");
  ASSERT_FALSE(db::Engine()
                   ->Exec("UPDATE `limit` SET `conf`='{\"daily_ad\":9}' WHERE `mch_id`='good'")
                   .second);
  EXPECT_EQ(GetLimit("good").first->DailyAD, 9);
}

TEST_F(LimitStoreTest, FailedFirstLoadIsRetriedAfterTheBackOff) {
  // The row exists before the table is locked, so the failures below come from the blocked read
  // and not from a missing row.
  AddRow("slow", R"({"daily_ad":4})");
  SetLoadOptions({.timeout = 300ms, .retry_min = 300ms, .retry_max = 600ms});
  TableLock lock("limit");
  ASSERT_TRUE(lock.ok());
  std::vector<std::future<errors::Error>> callers;
  // Started together, so they meet during the first load; each must get the plain not-found error
  // and not the time-out itself.
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [] { return GetLimit("slow").second; }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), errLimitNotFound);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(GetLimit("slow").second, errLimitNotFound);
  // A new query would be held by the lock until the 300ms time-out, so an answer within 200ms
  // cannot have waited for one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);  // no query in the back-off
  lock.Release();
  // Outlasts the first back-off of 300ms by 50ms; a shorter sleep would still get
  // errLimitNotFound.
  std::this_thread::sleep_for(350ms);
  auto [lim, err] = GetLimit("slow");
  ASSERT_FALSE(err);
  EXPECT_EQ(lim->DailyAD, 4);
}

TEST_F(LimitStoreTest, EventsStoreWholeRecordsAndWinOverARunningLoad) {
  Limit evented;
  evented.DailyAD = 42;

  // Never loaded: the event's record is the merchant's limit.
  UpdateLimitCache("fresh", evented);
  EXPECT_EQ(GetLimit("fresh").first->DailyAD, 42);

  // A remembered missing row is superseded too.
  EXPECT_EQ(GetLimit("norow").second, errLimitNotFound);
  UpdateLimitCache("norow", evented);
  EXPECT_EQ(GetLimit("norow").first->DailyAD, 42);

  // An event during the first load wins over the row the load read.
  AddRow("racing", R"({"daily_ad":1})");
  // The time-out is raised to 5s so the load outlives the lock instead of expiring while the event
  // is sent.
  SetLoadOptions({.timeout = 5s, .retry_min = 200ms, .retry_max = 400ms});
  TableLock lock("limit");
  ASSERT_TRUE(lock.ok());
  auto first = std::async(std::launch::async, [] { return GetLimit("racing"); });
  // Makes sure the SELECT is already waiting. Otherwise the event could arrive before the load
  // began, and the race would go untested.
  ASSERT_TRUE(lock.WaitBlocked("SELECT `conf` FROM `limit`"));
  UpdateLimitCache("racing", evented);
  // Must come before first.get(), which waits for a load that cannot read its row while the table
  // is locked.
  lock.Release();
  auto [lim, err] = first.get();
  ASSERT_FALSE(err);
  EXPECT_EQ(lim->DailyAD, 42);
  // The first check covers what the waiting caller was handed; this one covers what the store
  // kept, which must not be the row's value of 1.
  EXPECT_EQ(GetLimit("racing").first->DailyAD, 42);
}

}  // namespace
}  // namespace sharesrv::limit
