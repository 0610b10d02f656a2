/*
 * Runs content selection, the caches behind it and the uncached region-picture and special-channel
 * reads against a real MySQL server. Tests insert rows through the fixture's helpers, call the
 * public functions and compare the ids that come back. The server's query log is the second
 * witness: counting the package's statements in it shows whether an answer came from the cache or
 * from a new read. The log is cleared before each test but the tables are not, so tests keep apart
 * by using merchant or content ids of their own. Table locks and renames hold up or fail a load at
 * a chosen moment.
 */
#include "internal/content/content.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/content/store.h"
#include "internal/errs/errs.h"
#include "pkg/cache/keyed_loader.h"
#include "pkg/db/db.h"
#include "testing/mysqld/mysqld.h"
#include "testing/querylog/querylog.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::content {
namespace {

using namespace std::chrono_literals;
using testkit::MysqlServer;

// Fragments of the package's statements in the server's log.
constexpr std::string_view kContentQuery = "FROM share_content AS c";
// The counts depend on this text, so a reworded statement in the package needs the same change
// here.
constexpr std::string_view kSpecialQuery = "select id,channel_id,rel_type from special_channel";

// The defaults make a content that selection reads (status 1), so a test names only what it
// varies. Designated initializers must follow the declaration order.
struct Fields {
  std::string text = "t";
  int32_t type = 1;
  int32_t status = 1;
};

// The defaults relate a content to the empty tag, app and channel in region 0, with no game-round
// rule and an equal share of the rotation.
struct Rel {
  std::string tag = "";
  std::string app = "";
  std::string channel = "";
  int32_t region = 0;
  int32_t rel_type = 0;
  int32_t weight = 1;
  int32_t status = 1;
};

// Shares one schema and one connection across the suite. Rows and cached entries outlive a test,
// so a new test needs a merchant id no other test uses, or it would meet foreign contents and
// rotation states.
class ContentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(testkit::OpenLoggedSchema(), "");
    // A failed first load is read again by the very next call.
    SetLoadOptions({.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
  }
  static void TearDownTestSuite() { db::Close(); }

  // Query counts start from zero in every test, which is what lets the tests expect absolute
  // numbers.
  void SetUp() override { ASSERT_EQ(testkit::ClearQueryLog(MysqlServer::Shared()), ""); }

  // A content row of the merchant; its id.
  static int32_t AddContent(const std::string& mch, const Fields& f = {}) {
    auto [res, err] = db::Engine()->Exec(
        "INSERT INTO share_content(`mch_id`,`text`,`type`,`status`,`domain_loop`) "
        "VALUES(?,?,?,?,7)",
        mch, f.text, f.type, f.status);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(err) << err.Text();
    return static_cast<int32_t>(res.last_insert_id);
  }

  // Relates a content to a tag, app, channel and region.
  static void Relate(const std::string& mch, int32_t content, const Rel& r) {
    // Two rows make one relation: share_relation says where the content applies, and share_access
    // ties it to the content and carries the weight. The second insert needs the id the first one
    // generated.
    auto [rel, err] = db::Engine()->Exec(
        "INSERT INTO share_relation(`mch_id`,`tag`,`status`,`app_id`,`channel_id`,`region`,"
        "`rel_type`) VALUES(?,?,?,?,?,?,?)",
        mch, r.tag, r.status, r.app, r.channel, r.region, r.rel_type);
    // A fatal failure leaves only this helper; the calling test goes on without the relation.
    ASSERT_FALSE(err) << err.Text();
    auto [acc, err2] = db::Engine()->Exec(
        "INSERT INTO share_access(`content_id`,`relation_id`,`weight`) VALUES(?,?,?)", content,
        rel.last_insert_id, r.weight);
    ASSERT_FALSE(err2) << err2.Text();
  }

  // The ids of `n` selections in a row.
  static std::vector<int32_t> Picks(const std::string& mch, const std::string& app,
                                    const std::string& channel, const std::string& tag,
                                    int32_t region, int n, std::optional<int32_t> round = {}) {
    std::vector<int32_t> out;
    for (int i = 0; i < n; ++i) {
      auto [c, err] = SelectContent(mch, app, channel, tag, region, round);
      // A failed selection is recorded as -1, so the result keeps one entry per call and a
      // mismatch shows at which call it happened.
      out.push_back(err ? -1 : c.ID);
    }
    return out;
  }

  static int64_t ContentQueries() { return testkit::CountExecuted(kContentQuery); }
};

// A request draws from its own region, the city and province above it and region 0, all in one
// pool. For 440305 that means 440305, 440300, 440000 and 0; nothing is filed under 440000, so
// three candidates remain.
TEST_F(ContentTest, RegionWalkPoolsTheRegionItsLevelsAndZero) {
  struct Case {
    int32_t region;
    std::vector<const char*> want;  // candidate names in collected order
  } cases[] = {
      {440305, {"district", "city", "everywhere"}},  // nothing under 440000
      {440301, {"city", "everywhere"}},
      {440300, {"city", "everywhere"}},
      {440000, {"everywhere"}},
      {450000, {"province", "everywhere"}},
      {450101, {"province", "everywhere"}},
      {0, {"everywhere"}},
      {1000000, {"everywhere"}},  // a non-zero multiple of 1000000 yields only 0
      {3000001, {"everywhere"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A merchant per case, so each starts its own round-robin.
    const std::string mch = "walk" + std::to_string(n++);
    std::map<std::string, int32_t> ids;
    for (auto [name, region] : {std::pair{"district", 440305},
                                {"city", 440300},
                                {"province", 450000},
                                {"everywhere", 0}}) {
      ids[name] = AddContent(mch);
      Relate(mch, ids[name], {.tag = "tg", .region = region});
    }
    // With equal weights the picks follow the collected order, so two full cycles check the order,
    // the pool's size and the wrap-around. Region 440305 expects district, city, everywhere, then
    // the same three again.
    std::vector<int32_t> want;
    for (int round = 0; round < 2; ++round) {
      for (auto name : c.want) want.push_back(ids[name]);
    }
    EXPECT_EQ(Picks(mch, "", "", "tg", c.region, static_cast<int>(want.size())), want)
        << "region " << c.region;
  }
}

TEST_F(ContentTest, WeightsAndAZeroWeightPool) {
  const std::string mch = "weights";
  const int32_t a = AddContent(mch), b = AddContent(mch), z = AddContent(mch);
  Relate(mch, a, {.tag = "w", .weight = 2});
  Relate(mch, b, {.tag = "w", .weight = 1});
  Relate(mch, z, {.tag = "zero", .weight = 0});
  // Interleaved: a twice and b once per cycle.
  EXPECT_EQ(Picks(mch, "", "", "w", 0, 6), (std::vector<int32_t>{a, a, b, a, a, b}));

  auto [c, err] = SelectContent(mch, "", "", "zero", 0);
  EXPECT_EQ(err, errs::NoShareContent);
  // A pool whose weights are all zero offers nothing, and the attempt leaves the rotation at its
  // starting point: index -1, weight 0.
  auto state = detail::CachedState(mch, "zero", "", "");
  EXPECT_EQ(state.index, -1);
  EXPECT_EQ(state.weight, 0);
}

// For app A and channel C the pairs tried are (A, C), (empty, C) and (A, empty), so a relation
// with both empty is not found. It is found when the request itself leaves one of them empty,
// since a single fallback then reaches it.
TEST_F(ContentTest, AppAndChannelFallbacks) {
  struct Case {
    const char* name;
    const char* rel_app;
    const char* rel_channel;
    const char* app;
    const char* channel;
    bool found;
  } cases[] = {
      {"exact", "A", "C", "A", "C", true},
      {"no app", "", "C", "A", "C", true},
      {"no channel", "A", "", "A", "C", true},
      {"neither is never tried for both", "", "", "A", "C", false},
      {"neither for an app alone", "", "", "A", "", true},
      {"neither for a channel alone", "", "", "", "C", true},
      {"other app", "B", "C", "A", "C", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string mch = "fb" + std::to_string(n++);
    const int32_t id = AddContent(mch);
    Relate(mch, id, {.tag = "t", .app = c.rel_app, .channel = c.rel_channel});
    auto [got, err] = SelectContent(mch, c.app, c.channel, "t", 440305);
    if (c.found) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(got.ID, id) << c.name;
      EXPECT_EQ(got.MchID, mch) << c.name;
      // The 7 is the domain_loop that AddContent writes, so this checks that a column beyond the
      // ids reaches the content.
      EXPECT_EQ(got.DomainLoop, 7) << c.name;
    } else {
      EXPECT_EQ(err, errs::NoShareContent) << c.name;
    }
  }
}

// A positive rule admits rounds above it: 3 takes 4 and refuses 3. A negative rule admits rounds
// below its absolute value: -3 takes 2 and -5 but refuses 3. Rule 0 admits round 100, and a
// request without a round passes either kind.
TEST_F(ContentTest, GameRoundRules) {
  struct Case {
    int32_t rel_type;
    std::optional<int32_t> round;
    bool admitted;
  } cases[] = {
      {3, 4, true},   {3, 3, false},  {3, std::nullopt, true}, {-3, 2, true},
      {-3, 3, false}, {-3, -5, true}, {0, 100, true},          {-3, std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string mch = "round" + std::to_string(n++);
    const int32_t id = AddContent(mch);
    Relate(mch, id, {.tag = "t", .rel_type = c.rel_type});
    auto [got, err] = SelectContent(mch, "", "", "t", 0, c.round);
    EXPECT_EQ(!err, c.admitted) << "rel_type " << c.rel_type << " round "
                                << (c.round ? std::to_string(*c.round) : "none");
  }
}

TEST_F(ContentTest, InactiveRowsAreNotRead) {
  const std::string mch = "inactive";
  // Each of the three relations breaks one condition: an inactive content, an inactive relation,
  // and a content owned by another merchant although the relation is this one's.
  Relate(mch, AddContent(mch, {.status = 0}), {.tag = "t"});
  Relate(mch, AddContent(mch), {.tag = "t", .status = 0});
  Relate(mch, AddContent("someone else"), {.tag = "t"});
  EXPECT_EQ(SelectContent(mch, "", "", "t", 0).second, errs::NoShareContent);
}

TEST_F(ContentTest, ATagWithoutRowsIsQueriedOnce) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SelectContent("empty", "A", "C", "nothing", 440305).second, errs::NoShareContent);
  }
  // An empty result is kept like any other, and the app and channel fallbacks search the loaded
  // tag instead of querying again. Three calls therefore cost one statement.
  EXPECT_EQ(ContentQueries(), 1);
}

TEST_F(ContentTest, ResetOfOneTagReloadsOnlyThatTagAndKeepsTheRotation) {
  const std::string mch = "reset";
  const int32_t a = AddContent(mch), b = AddContent(mch), c = AddContent(mch);
  Relate(mch, a, {.tag = "one"});
  Relate(mch, b, {.tag = "one"});
  Relate(mch, c, {.tag = "two"});
  EXPECT_EQ(Picks(mch, "", "", "one", 0, 1), (std::vector<int32_t>{a}));
  EXPECT_EQ(Picks(mch, "", "", "two", 0, 1), (std::vector<int32_t>{c}));
  ASSERT_EQ(ContentQueries(), 2);

  // A new content of each tag; only the reset tag sees its own.
  const int32_t d = AddContent(mch), e = AddContent(mch);
  Relate(mch, d, {.tag = "one"});
  Relate(mch, e, {.tag = "two"});
  // Only "one" is forgotten, while its rotation state stays. The reloaded pool is a, b, d with a
  // picked last, so the next picks are b, d, a.
  ResetContentCache(mch, "one", false);
  // The rotation goes on from where it was (a was picked last).
  EXPECT_EQ(Picks(mch, "", "", "one", 0, 3), (std::vector<int32_t>{b, d, a}));
  EXPECT_EQ(Picks(mch, "", "", "two", 0, 2), (std::vector<int32_t>{c, c}));
  // Two first loads and the reload of "one"; the picks from "two" came from the cache and so could
  // not see e.
  EXPECT_EQ(ContentQueries(), 3);

  ResetContentCache(mch, "", true);
  // The state of "two" stayed at c's index, so e comes first.
  EXPECT_EQ(Picks(mch, "", "", "two", 0, 2), (std::vector<int32_t>{e, c}));
  // Only "two" is selected after the merchant-wide reset, so only that tag is read again: loads
  // happen on demand, not at the reset.
  EXPECT_EQ(ContentQueries(), 4);
}

TEST_F(ContentTest, MerchantResetLeavesMerchantsWithTheSamePrefix) {
  // Ids that a "_"-joined key would confuse.
  const int32_t a = AddContent("p"), ab = AddContent("p_b");
  Relate("p", a, {.tag = "b_t"});
  Relate("p_b", ab, {.tag = "t"});
  EXPECT_EQ(Picks("p", "", "", "b_t", 0, 1), (std::vector<int32_t>{a}));
  EXPECT_EQ(Picks("p_b", "", "", "t", 0, 1), (std::vector<int32_t>{ab}));
  // "p" + "b_t" and "p_b" + "t" are different entries.
  EXPECT_EQ(SelectContent("p", "", "", "t", 0).second, errs::NoShareContent);
  // Taken after the lookup above, which itself loads tag "t" of merchant "p" and would otherwise
  // be counted against the reset.
  const int64_t before = ContentQueries();
  ResetContentCache("p", "", true);
  EXPECT_EQ(Picks("p_b", "", "", "t", 0, 1), (std::vector<int32_t>{ab}));
  EXPECT_EQ(ContentQueries(), before);
  EXPECT_EQ(Picks("p", "", "", "b_t", 0, 1), (std::vector<int32_t>{a}));
  EXPECT_EQ(ContentQueries(), before + 1);
}

TEST_F(ContentTest, FailedFirstLoadIsRetried) {
  const std::string mch = "retry";
  const int32_t a = AddContent(mch);
  Relate(mch, a, {.tag = "t"});
  auto& s = MysqlServer::Shared();
  // The content statement joins share_access, so moving the table away makes the load fail on the
  // server, with the connection still up.
  ASSERT_EQ(s.RootExec("RENAME TABLE share_access TO share_access_away", "share"), "");
  auto [c, err] = SelectContent(mch, "", "", "t", 0);
  // The table is put back before the result is checked, because a fatal assertion in between would
  // leave the later tests without it.
  ASSERT_EQ(s.RootExec("RENAME TABLE share_access_away TO share_access", "share"), "");
  ASSERT_TRUE(err);
  // A failed load must stay distinct from an empty one: callers see a system error that still
  // names the cause, not NoShareContent.
  EXPECT_TRUE(errors::Is(err, errs::System)) << err.Text();
  EXPECT_NE(err, errs::NoShareContent);
  EXPECT_NE(err.Text().find("share_access"), std::string::npos) << err.Text();

  // Works at once only because the suite sets the retry back-off to zero; with the default the
  // failure would hold back the next load for a second.
  auto [c2, err2] = SelectContent(mch, "", "", "t", 0);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(c2.ID, a);
}

// Eight requests arrive while the first load is still held up; they must share its one statement
// and its result, not each file the rows again.
TEST_F(ContentTest, ConcurrentFirstLoadFilesEachContentOnce) {
  const std::string mch = "concurrent";
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(AddContent(mch));
    Relate(mch, ids.back(), {.tag = "t", .region = 440300});
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  {
    // The first load waits on the server while the others arrive.
    testkit::TableLock lock("share_content");
    ASSERT_TRUE(lock.ok());
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (SelectContent(mch, "", "", "t", 440305).second) ++failures;
      });
    }
    // Waits until the load's statement is really stuck on the lock, so the table is not released
    // before the load has begun.
    ASSERT_TRUE(lock.WaitBlocked("SELECT c.`id`"));
  }
  // The join comes after the lock's scope has ended; joined inside it, the threads would wait for
  // a table that is never released.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ContentQueries(), 1);
  auto contents = detail::CachedTag(mch, "t");
  ASSERT_TRUE(contents);
  const auto* regions = contents->Find("", "");
  ASSERT_NE(regions, nullptr);
  ASSERT_EQ(regions->size(), 1u);
  // A repeated load that appended its rows would show here as more than four entries under the
  // region.
  EXPECT_EQ(regions->at(440300).size(), ids.size());
  // Eight selections over four equal weights: each content twice.
  std::map<int32_t, int> picks;
  // Eight picks are two whole cycles of four, so the counts hold wherever the concurrent requests
  // left the rotation.
  for (int32_t id : Picks(mch, "", "", "t", 440305, 8)) ++picks[id];
  for (int32_t id : ids) EXPECT_EQ(picks[id], 2) << id;
}

// Rows read before a change event may be out of date. The request that was reading them still gets
// its answer, but they must not enter the cache, whether the event names the tag or the whole
// merchant.
TEST_F(ContentTest, ResetDuringAFirstLoadKeepsItsRowsFromBeingPublished) {
  const std::string mch = "racing";
  const int32_t a = AddContent(mch);
  Relate(mch, a, {.tag = "t"});
  for (bool all : {true, false}) {
    // Forgets what the previous pass cached, so that the selection in this pass is a first load
    // again and can be blocked.
    ResetContentCache(mch, "t", false);
    ASSERT_EQ(testkit::ClearQueryLog(MysqlServer::Shared()), "");
    std::thread request;
    {
      testkit::TableLock lock("share_content");
      ASSERT_TRUE(lock.ok());
      request = std::thread([&] { EXPECT_FALSE(SelectContent(mch, "", "", "t", 0).second); });
      ASSERT_TRUE(lock.WaitBlocked("SELECT c.`id`"));
      // The change event comes while the rows are read: they are older than it.
      ResetContentCache(mch, all ? "" : "t", all);
    }
    request.join();
    EXPECT_EQ(detail::CachedTag(mch, "t"), nullptr) << "all " << all;
    EXPECT_EQ(Picks(mch, "", "", "t", 0, 1), (std::vector<int32_t>{a}));
    // One statement for the overtaken load and one for the pick after it, which found nothing
    // cached.
    EXPECT_EQ(ContentQueries(), 2) << "all " << all;
  }
}

// A special channel compares the round with its signed value: 5 lets through rounds above 5, and
// -3 only rounds below -3. That differs from a relation's rule, where -3 admits every round below
// 3.
TEST_F(ContentTest, SelfContentsFollowTheSpecialChannelRule) {
  const std::string mch = "self";
  const int32_t own = AddContent(mch), shared = AddContent(mch);
  Relate(mch, own, {.tag = "", .app = "A"});
  Relate(mch, shared, {.tag = "", .app = ""});
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO special_channel(`mch_id`,`channel_id`,`rel_type`) VALUES "
                          "(?, 'pos', 5), (?, 'neg', -3)",
                          mch, mch)
                   .second);
  struct Case {
    const char* app;
    const char* channel;
    std::optional<int32_t> round;
    int32_t want;  // 0: nothing
  } cases[] = {
      {"A", "pos", std::nullopt, 0},  // no round counts as 0
      {"A", "pos", 5, 0},
      {"A", "pos", 6, own},
      {"A", "neg", -4, own},
      {"A", "neg", -3, 0},  // every round from -3 upward is refused
      {"A", "neg", 0, 0},
      {"A", "plain", 0, own},
      {"B", "plain", 0, shared},  // the app has none: the empty app's
  };
  for (const auto& c : cases) {
    // B on "plain" finds the relation with neither app nor channel, a pair SelectContent does not
    // reach when both are given. Self contents are thus not bound to the request's channel here.
    auto got = SelectSelfContent(mch, c.app, c.channel, 440305, c.round);
    EXPECT_EQ(got ? got->ID : 0, c.want)
        << c.app << "/" << c.channel << " round " << (c.round ? *c.round : -999);
  }
  // The special channels are kept per merchant, so all eight requests, over three channels, need a
  // single read.
  EXPECT_EQ(testkit::CountExecuted(kSpecialQuery), 1);
}

TEST_F(ContentTest, SpecialChannelsAreReadAgainAfterAFailureOrAReset) {
  const std::string mch = "special";
  Relate(mch, AddContent(mch), {.tag = ""});
  ASSERT_FALSE(
      db::Engine()
          ->Exec("INSERT INTO special_channel(`mch_id`,`channel_id`,`rel_type`) VALUES (?, 'c', 9)",
                 mch)
          .second);
  auto& s = MysqlServer::Shared();
  ASSERT_EQ(s.RootExec("RENAME TABLE special_channel TO special_channel_away", "share"), "");
  // A failed read is not returned to the caller; the printed message is its only trace, so the
  // output is captured to check that it names the table.
  testing::internal::CaptureStdout();
  auto during = SelectSelfContent(mch, "", "c", 0, 1);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(s.RootExec("RENAME TABLE special_channel_away TO special_channel", "share"), "");
  EXPECT_TRUE(during.has_value());  // a failed read counts as no special channels
  EXPECT_NE(printed.find("special_channel"), std::string::npos) << printed;

  EXPECT_FALSE(SelectSelfContent(mch, "", "c", 0, 1).has_value());  // read now: 9 refuses 1
  EXPECT_FALSE(SelectSelfContent(mch, "", "c", 0, 1).has_value());
  // The failed read and the successful one. The third call was answered from the cache, so a
  // failure is not kept but a result is.
  EXPECT_EQ(testkit::CountExecuted(kSpecialQuery), 2);

  ASSERT_FALSE(db::Engine()->Exec("DELETE FROM special_channel WHERE `mch_id`=?", mch).second);
  // Without the reset the deleted rule would still be in the cache and go on refusing round 1.
  ResetSpecialChannelCache(mch);
  EXPECT_TRUE(SelectSelfContent(mch, "", "c", 0, 1).has_value());
  EXPECT_EQ(testkit::CountExecuted(kSpecialQuery), 3);
}

TEST_F(ContentTest, SpecialChannelListOfOneChannel) {
  const std::string mch = "list";
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO special_channel(`mch_id`,`channel_id`,`rel_type`) VALUES "
                          "(?, 'x', 1), (?, 'y', -2), ('other', 'x', 3)",
                          mch, mch)
                   .second);
  auto [all, err] = SpecialChannelList(mch, "");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].ChannelID, "y");
  EXPECT_EQ(all[1].RelType, -2);
  auto [one, err2] = SpecialChannelList(mch, "x");
  ASSERT_FALSE(err2) << err2.Text();
  ASSERT_EQ(one.size(), 1u);
  // Channel "x" also exists for another merchant with rule 3, so the 1 shows that the list is
  // limited to this merchant.
  EXPECT_EQ(one[0].RelType, 1);
}

// All coarser levels are tried with the request's channel before the empty channel is. For 440305,
// A and C the province picture therefore wins over the city one, which is nearer but has no
// channel. The request's own region is skipped, so 440000 goes straight to region 0.
TEST_F(ContentTest, RegionPicturesWalkTheCoarserLevels) {
  const int32_t id = AddContent("pics");
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO share_content_region_pic(`share_content_id`,`region`,"
                          "`app_id`,`channel_id`,`url`) VALUES "
                          "(?, 440305, 'A', 'C', 'exact'), (?, 440000, 'A', 'C', 'province-c'),"
                          "(?, 440300, 'A', '', 'city'), (?, 0, 'A', 'C', 'zero-c'),"
                          "(?, 440300, 'B', 'C', 'other-app')",
                          id, id, id, id, id)
                   .second);
  struct Case {
    int32_t region;
    const char* app;
    const char* channel;
    const char* want;  // nullptr: record not found
  } cases[] = {
      {440305, "A", "C", "province-c"},  // the exact region is never compared
      {440000, "A", "C", "zero-c"},
      {440305, "A", "D", "city"},   // no picture for D: the empty channel
      {440300, "A", "D", nullptr},  // 440300 itself is not compared
      {440305, "B", "C", "other-app"},
      {440305, "Z", "C", nullptr},
  };
  for (const auto& c : cases) {
    auto [pic, err] = GetContentRegionPic(id, c.region, c.app, c.channel);
    if (c.want == nullptr) {
      EXPECT_EQ(err, ErrRecordNotFound) << c.region << c.app << c.channel;
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(pic.URL, c.want) << c.region << c.app << c.channel;
      EXPECT_EQ(pic.ShareContentID, id);
    }
  }
  EXPECT_EQ(GetContentRegionPic(id + 1000, 440305, "A", "C").second, ErrRecordNotFound);
}

}  // namespace
}  // namespace sharesrv::content
