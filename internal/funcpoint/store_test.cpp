/*
 * Checks the store of function points against a MySQL server: the first load, the back-off after a
 * failed one, and change events before, during and after a load. The store lives as long as the
 * process, so SetUp empties the table and forgets loaded merchants, and TearDown restores the
 * default load options. Tests that need a load in progress lock `func` through TableLock, which
 * makes the load's SELECT wait on the server until the lock is released, the time limit passes or
 * the session is killed.
 */
#include "internal/funcpoint/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "internal/funcpoint/ward.h"
#include "pkg/db/db.h"
#include "pkg/log/testing.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::funcpoint {
namespace {

using namespace std::chrono_literals;
using testkit::CountLines;
using testkit::TableLock;

// The beginning of the statement LoadMerchant sends. TableLock finds the waiting load by this
// text, so it has to change together with the SELECT in the store.
constexpr std::string_view kLoadStatement = "SELECT `tag`, `conf` FROM func";

class FuncStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaEngine("share"), ""); }
  static void TearDownTestSuite() { db::Close(); }

  void SetUp() override {
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM func").second);
    // Without this, merchants loaded by an earlier test would still be answered from memory,
    // whatever the table holds.
    DropAll();
    SetLoadOptions({.timeout = 2s, .retry_min = 200ms, .retry_max = 400ms});
  }
  void TearDown() override { SetLoadOptions({}); }

  // Writes to the table directly, so the store does not learn of the row until it loads the
  // merchant.
  static void AddRow(const std::string& mch, const std::string& tag, const std::string& conf) {
    auto err =
        db::Engine()
            ->Exec("INSERT INTO func (`mch_id`, `tag`, `conf`) VALUES (?,?,?)", mch, tag, conf)
            .second;
    ASSERT_FALSE(err) << err.Text();
  }
};

TEST_F(FuncStoreTest, MerchantLoadsOnceAndSkipsBadRowsWithAWarning) {
  AddRow("m1", "settle", R"({"tag":"settle","platform":12,"allow_action_type":7})");
  AddRow("m1", "tree", R"({"platform":1})");
  AddRow("m1", "broken", R"({"platform":"all"})");
  AddRow("m1", "tree", R"({"platform":3,"remark":"later row"})");
  AddRow("m2", "settle", R"({"platform":1})");
  log::CaptureForTest cap;

  struct Case {
    std::string tag;
    int32_t platform;
    errors::Error want;
  };
  // The mask of settle is 12, that is 8 + 4: platform 4 matches, 8 | 1 shares the bit 8, and 1
  // shares none. The rows of tree have masks 1 and then 3; platform 2 is in the second only, so
  // the match also shows which row was kept.
  const Case cases[] = {
      {"settle", 4, {}},
      {"settle", 8 | 1, {}},
      {"settle", 1, ErrPlatformDisable},
      {"settle", 0, ErrPlatformDisable},  // platform 0 never matches
      {"tree", 2, {}},                    // the later row of a tag wins
      {"broken", 15, ErrFuncNotFound},    // skipped row
      {"Settle", 15, ErrFuncNotFound},    // tags compare byte for byte
      {"nope", 15, ErrFuncNotFound},
  };
  for (const auto& c : cases) {
    auto [conf, err] = GetFunc("m1", c.tag, c.platform);
    EXPECT_EQ(err, c.want) << c.tag << " " << c.platform;
    // An error converts to true when set, so a record is expected exactly where no error is.
    EXPECT_EQ(conf != nullptr, !c.want) << c.tag;
  }
  EXPECT_EQ(GetFunc("m1", "tree", 2).first->Remark, "later row");
  // The row has no "used" key, so the default of a fresh record shows.
  EXPECT_EQ(GetFunc("m1", "settle", 4).first->Used, 1);
  // The same tag under another merchant has its own mask: platform 1 is refused for m1 and
  // accepted here.
  EXPECT_EQ(GetFunc("m2", "settle", 1).second, errors::Error());

  // Loaded once: rows added afterwards are not seen, and the bad row warned once.
  AddRow("m1", "added", R"({"platform":15})");
  EXPECT_EQ(GetFunc("m1", "added", 15).second, ErrFuncNotFound);
  // The log line is JSON, so the quotes inside the message carry a backslash there, which this
  // literal has to escape again. One line is expected although many lookups of m1 came before.
  EXPECT_EQ(CountLines(cap,
                       "init func with merchant failed: \\\"platform\\\": json: cannot "
                       "unmarshal string into int32"),
            1u);
  const auto lines = cap.Lines();
  auto warn = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("init func with merchant failed") != std::string::npos;
  });
  ASSERT_NE(warn, lines.end());
  EXPECT_NE(warn->find(R"("lv":"warn")"), std::string::npos) << *warn;
  EXPECT_NE(warn->find(R"("mchID":"m1","tag":"broken")"), std::string::npos) << *warn;

  // Dropping the merchant reads the table again.
  DropMerchant("m1");
  EXPECT_FALSE(GetFunc("m1", "added", 15).second);
}

TEST_F(FuncStoreTest, PointsWithDailyLimits) {
  AddRow("m1", "a", R"({"platform":4,"daily_limit":3,"daily_limit_vip":5})");
  AddRow("m1", "m-a", R"({"platform":4,"daily_limit":3,"daily_limit_vip":5})");
  AddRow("m1", "b", R"({"platform":4,"daily_limit":3})");
  AddRow("m1", "c", R"({"platform":4,"daily_limit":0,"daily_limit_vip":2})");
  AddRow("m1", "d", R"({"platform":8,"daily_limit":1,"daily_limit_vip":1})");
  AddRow("m1", "e", R"({"platform":12,"daily_limit":-1,"daily_limit_vip":7})");
  // For platform 4 only a and e are expected. Row b has no VIP limit, c has a daily limit of 0,
  // and the mask 8 of d lacks the bit 4. Row m-a has the same document as a, so its tag alone
  // keeps it out. The mask 12 of e contains 4, and its limit of -1 is returned as it stands.
  auto [ward, err] = GetIsWardFunc("m1", 4);
  ASSERT_FALSE(err);
  std::map<std::string, std::vector<int32_t>> got;
  for (const auto& [tag, items] : ward) got[tag].assign(items.item().begin(), items.item().end());
  EXPECT_EQ(got, (std::map<std::string, std::vector<int32_t>>{{"a", {3, 5}}, {"e", {-1, 7}}}));
  // A merchant without rows is a successful load with nothing in it, not an error.
  auto [none, none_err] = GetIsWardFunc("m9", 4);
  EXPECT_FALSE(none_err);
  EXPECT_TRUE(none.empty());
}

TEST_F(FuncStoreTest, FailedFirstLoadIsRetriedAfterTheBackOff) {
  enum class Failure { kLockTimeout, kKilledConnection };
  for (Failure failure : {Failure::kLockTimeout, Failure::kKilledConnection}) {
    SCOPED_TRACE(failure == Failure::kLockTimeout ? "time-out" : "killed connection");
    // Each round needs a merchant of its own, as the first one is loaded by the end of its round.
    const std::string mch = failure == Failure::kLockTimeout ? "slow" : "killed";
    AddRow(mch, "settle", R"({"platform":15})");
    // In the time-out round 300 ms ends the load by itself; in the other round 5 s leaves enough
    // time for the kill to be what ends it.
    SetLoadOptions({.timeout = failure == Failure::kLockTimeout ? 300ms : 5s,
                    .retry_min = 300ms,
                    .retry_max = 600ms});
    log::CaptureForTest cap;
    TableLock lock("func");
    ASSERT_TRUE(lock.ok());

    // Concurrent first uses share the one load, and all see its failure.
    std::vector<std::future<errors::Error>> callers;
    for (int i = 0; i < 3; ++i) {
      callers.push_back(
          std::async(std::launch::async, [&] { return GetFunc(mch, "settle", 15).second; }));
    }
    if (failure == Failure::kKilledConnection) {
      // The kill needs a session that is already waiting, so the statement must have reached the
      // server first.
      ASSERT_TRUE(lock.WaitBlocked(kLoadStatement)) << "the load never reached the server";
      ASSERT_TRUE(lock.Kill(lock.BlockedSession(kLoadStatement)));
    }
    for (auto& c : callers) EXPECT_EQ(c.get(), ErrFuncNotFound);
    EXPECT_GE(CountLines(cap, "the new func conf has errors and the old will still be used: "), 1u);

    // Within the back-off the database is not asked again: the answer comes
    // at once although the table is still locked.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(GetFunc(mch, "settle", 15).second, ErrFuncNotFound);
    // In the time-out round a new query would wait the full 300 ms on the locked table, so an
    // answer within 200 ms shows that none was sent.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);

    lock.Release();
    // 350 ms is longer than the first back-off of 300 ms, so the next use may read the table
    // again, now without the lock.
    std::this_thread::sleep_for(350ms);
    auto [conf, err] = GetFunc(mch, "settle", 15);
    EXPECT_FALSE(err) << err.Text();
    ASSERT_NE(conf, nullptr);
  }
}

TEST_F(FuncStoreTest, EventsNeverLeaveAMerchantWithOnlyTheEventedPoint) {
  AddRow("m1", "settle", R"({"platform":15,"remark":"table"})");
  AddRow("m1", "tree", R"({"platform":15})");
  FuncConf evented = NewFuncConf();
  evented.Platform = 15;
  evented.Remark = "event";

  // Never loaded: the event leaves it unloaded, the next use reads every row.
  UpdateFunc("m1", "settle", evented);
  DeleteFunc("m1", "tree");
  // The row still says "table", so the event sent before the load was not kept in memory.
  EXPECT_EQ(GetFunc("m1", "settle", 15).first->Remark, "table");
  // The removal had no loaded map to change, and the row is still in the table.
  EXPECT_FALSE(GetFunc("m1", "tree", 15).second);

  // Loaded: events replace and remove single points.
  UpdateFunc("m1", "settle", evented);
  UpdateFunc("m1", "new", evented);
  DeleteFunc("m1", "tree");
  EXPECT_EQ(GetFunc("m1", "settle", 15).first->Remark, "event");
  EXPECT_FALSE(GetFunc("m1", "new", 15).second);
  EXPECT_EQ(GetFunc("m1", "tree", 15).second, ErrFuncNotFound);

  // A whole set published for a merchant without rows is its set.
  StoreMerchant("m3", {{"x", std::make_shared<const FuncConf>(evented)}});
  EXPECT_EQ(GetFunc("m3", "x", 15).first->Remark, "event");
  // Publishing a set counts as loading the merchant: an unknown tag is simply not found in it.
  EXPECT_EQ(GetFunc("m3", "settle", 15).second, ErrFuncNotFound);
}

TEST_F(FuncStoreTest, EventsDuringTheFirstLoadApplyAfterIt) {
  AddRow("m1", "settle", R"({"platform":15,"remark":"old row"})");
  AddRow("m1", "tree", R"({"platform":15})");
  AddRow("m1", "gone", R"({"platform":15})");
  // The limit is long so that the load is still waiting when both events have been sent.
  SetLoadOptions({.timeout = 5s, .retry_min = 200ms, .retry_max = 400ms});
  TableLock lock("func");
  ASSERT_TRUE(lock.ok());
  // Runs on another thread because the lookup blocks until this one releases the lock.
  auto first = std::async(std::launch::async, [] { return GetFunc("m1", "settle", 15); });
  // Once the load waits on the server, send the events.
  ASSERT_TRUE(lock.WaitBlocked(kLoadStatement));
  FuncConf evented = NewFuncConf();
  evented.Platform = 15;
  evented.Remark = "event";
  // Both calls have to return while the load is still waiting, as the lock is released only after
  // them.
  UpdateFunc("m1", "settle", evented);
  DeleteFunc("m1", "gone");
  lock.Release();

  auto [conf, err] = first.get();
  ASSERT_FALSE(err) << err.Text();
  // The row read by the load says "old row", yet the caller that started it already gets the
  // evented record: the waiting changes are applied before it is answered.
  EXPECT_EQ(conf->Remark, "event");
  EXPECT_EQ(GetFunc("m1", "settle", 15).first->Remark, "event");
  // A point without an event comes from the rows, so the events were added to the loaded set and
  // did not replace it.
  EXPECT_FALSE(GetFunc("m1", "tree", 15).second);
  EXPECT_EQ(GetFunc("m1", "gone", 15).second, ErrFuncNotFound);
}

}  // namespace
}  // namespace sharesrv::funcpoint
