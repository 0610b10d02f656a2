/*
 * Checks the award decoder with a table of texts, and the row functions and the award map against
 * a MySQL server. Each fixture test starts from an empty table and an empty map, writes rows,
 * rebuilds with InitAwards and looks at what GetFuncMap returns. Two tests make the table
 * unreadable, by renaming or locking it, and expect lookups to go on answering from the current
 * map.
 */
#include "internal/funcaward/funcaward.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "pkg/db/db.h"
#include "testing/mysqld/mysqld.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::funcaward {
namespace {

using namespace std::chrono_literals;
using testkit::MysqlServer;

class FuncAwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaEngine("share"), ""); }
  static void TearDownTestSuite() { db::Close(); }
  void SetUp() override {
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM func_award").second);
    // The map belongs to the process, not to the test: clearing the table alone would leave the
    // previous test's awards visible.
    InitAwards();
  }

  // A failed ASSERT returns from this helper only, so the test itself runs on with the failure
  // recorded.
  static void Insert(const FuncAward& a) {
    auto [id, err] = InsertFuncAwards(a);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_GT(id, 0);
  }
  static int64_t Rows() {
    auto [row, err] = db::Engine()->QueryRow("SELECT COUNT(*) FROM func_award");
    EXPECT_FALSE(err);
    // An unreadable count becomes -1, which equals no expected row count.
    return row.Int(size_t{0}).value_or(-1);
  }
};

TEST(DecodeAwards, Table) {
  struct Case {
    const char* text;
    int64_t type;
    std::map<int32_t, int64_t> awards;
    std::map<int64_t, std::map<int32_t, int64_t>> by_num;
    bool err;
  };
  // 4294967311 is 2^32 + 15, so a key cut to 32 bits would land on prop 15; the expected prop is
  // 0. In the last two cases a use count holds a number where an object of props belongs: the
  // count stays as a key with an empty map and the error is set, while a sound neighbour such as
  // "2" still decodes.
  const Case cases[] = {
      {R"({"15":100})", 0, {{15, 100}}, {}, false},
      {R"({"15":100,"7":1})", 2, {{7, 1}, {15, 100}}, {}, false},
      {R"({"x":5})", 0, {{0, 5}}, {}, false},                   // not a number: prop 0
      {R"({"4294967311":5})", 0, {{0, 5}}, {}, false},          // never wraps onto prop 15
      {R"({"15":"a","7":2})", 0, {{15, 0}, {7, 2}}, {}, true},  // the rest still decodes
      {R"({"15":1.5})", 0, {{15, 0}}, {}, true},
      {R"({"15":null})", 0, {{15, 0}}, {}, false},
      {R"({"15":)", 0, {}, {}, true},  // malformed: nothing
      {"", 0, {}, {}, true},
      {"null", 0, {}, {}, false},
      {"[1]", 0, {}, {}, true},
      {R"({"2":{"15":50}})", 1, {}, {{2, {{15, 50}}}}, false},
      {R"({"1":{"15":100},"3":{"15":300,"7":1}})",
       1,
       {},
       {{1, {{15, 100}}}, {3, {{7, 1}, {15, 300}}}},
       false},
      {R"({"1":5,"2":{"9":9}})", 1, {}, {{1, {}}, {2, {{9, 9}}}}, true},
      {R"({"15":100})", 1, {}, {{15, {}}}, true},
  };
  for (const auto& c : cases) {
    auto d = DecodeAwards(c.text, c.type);
    // Both maps are compared in each case, so an award that ends up in the map of the other type
    // fails too.
    EXPECT_EQ(d.awards, c.awards) << c.text;
    EXPECT_EQ(d.by_num, c.by_num) << c.text;
    EXPECT_EQ(static_cast<bool>(d.err), c.err) << c.text << " " << d.err.Text();
  }
}

TEST_F(FuncAwardTest, RebuildReadsEveryRowLastWins) {
  // The values follow the field order of FuncAward: here LimitNum is 3, AwardsType 0 and DayLimit
  // 9. The insert statement has no column for DayLimit, so the 9 is not written.
  Insert({0, "share_ok", "1001", R"({"15":100})", 3, 0, "first", 9});
  Insert({0, "share_ok", "1001", R"({"15":200})", 4, 0, "second", 9});
  Insert({0, "stage", "1001", R"({"2":{"15":50}})", 0, 1, "by count", 0});
  Insert({0, "share_ok", "1002", R"({"x":5})", 0, 0, "", 0});
  EXPECT_EQ(GetFuncMap("share_ok_1001"), nullptr);  // writes do not rebuild
  InitAwards();

  auto a = GetFuncMap("share_ok_1001");
  ASSERT_NE(a, nullptr);
  // The later row replaces the whole record of the key: count, limit and remark all come from the
  // second insert, with nothing merged from the first.
  EXPECT_EQ(a->Awards, (std::map<int32_t, int64_t>{{15, 200}}));
  EXPECT_EQ(a->LimitNum, 4);
  EXPECT_EQ(a->Remark, "second");
  EXPECT_EQ(a->DayLimit, 0);  // never read from the table

  auto s = GetFuncMap("stage_1001");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Awards.empty());
  EXPECT_EQ(s->AwardsByNum, (std::map<int64_t, std::map<int32_t, int64_t>>{{2, {{15, 50}}}}));
  EXPECT_EQ(s->String(),
            "{Awards:map[] AwardsByNum:map[2:map[15:50]] LimitNum:0 AwardsType:1 Remark:by count "
            "DayLimit:0}");

  // The key "x" is not a number and decodes to prop 0.
  EXPECT_EQ(GetFuncMap("share_ok_1002")->Awards, (std::map<int32_t, int64_t>{{0, 5}}));
  // A key has to match in full; the beginning of an existing one finds nothing.
  EXPECT_EQ(GetFuncMap("share_ok_100"), nullptr);
  // Four rows but three map keys, since two of the rows share share_ok_1001.
  EXPECT_EQ(GetAllFuncAwards().size(), 4u);
}

TEST_F(FuncAwardTest, UpdateInsertsOnlyWhenNoRowIsFound) {
  FuncAward a{0, "share_ok", "1001", R"({"15":100})", 1, 0, "r", 0};
  EXPECT_FALSE(UpdateFuncAwards(a));  // no such row: inserted
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(UpdateFuncAwards(a));  // identical values, same second: found, not inserted
  EXPECT_FALSE(UpdateFuncAwards(a));
  EXPECT_EQ(Rows(), 1);
  // Awards is not part of the key, so the existing row is changed in place and the count stays 1.
  a.Awards = R"({"15":300})";
  EXPECT_FALSE(UpdateFuncAwards(a));
  EXPECT_EQ(Rows(), 1);
  auto all = GetAllFuncAwards();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Awards, R"({"15":300})");

  // Keys compare byte for byte: a trailing blank is another tag.
  FuncAward padded = a;
  padded.Func = "share_ok ";
  EXPECT_FALSE(UpdateFuncAwards(padded));
  EXPECT_EQ(Rows(), 2);

  // Removes the exact tag only; the row with the trailing blank is the one that stays.
  EXPECT_FALSE(DeleteFuncAwards("share_ok", "1001"));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(GetAllFuncAwards().at(0).Func, "share_ok ");
}

TEST_F(FuncAwardTest, UpdateReturnsTheInsertError) {
  FuncAward a{0, std::string(200, 'f'), "1001", "{}", 0, 0, "", 0};  // longer than the column
  // The update matches no row and the lookup finds none, so the error seen here comes from the
  // insert tried last.
  EXPECT_TRUE(UpdateFuncAwards(a));
  EXPECT_EQ(Rows(), 0);
}

TEST_F(FuncAwardTest, FailedReadKeepsTheMap) {
  Insert({0, "share_ok", "1001", R"({"15":100})", 0, 0, "", 0});
  InitAwards();
  ASSERT_NE(GetFuncMap("share_ok_1001"), nullptr);
  auto& s = MysqlServer::Shared();
  // With the table gone under its name the SELECT fails, while the server and the connection keep
  // working.
  ASSERT_EQ(s.RootExec("RENAME TABLE func_award TO func_award_away", "share"), "");
  InitAwards();
  EXPECT_TRUE(GetAllFuncAwards().empty());
  EXPECT_NE(GetFuncMap("share_ok_1001"), nullptr);  // still granted during the outage
  // The two checks before this are EXPECTs, so the table gets its name back even when they fail;
  // later tests need it.
  ASSERT_EQ(s.RootExec("RENAME TABLE func_award_away TO func_award", "share"), "");
  ASSERT_FALSE(db::Engine()->Exec("DELETE FROM func_award").second);
  InitAwards();
  EXPECT_EQ(GetFuncMap("share_ok_1001"), nullptr);  // an empty table is a real answer
}

TEST_F(FuncAwardTest, LookupsDoNotWaitForARebuild) {
  Insert({0, "share_ok", "1001", R"({"15":100})", 0, 0, "", 0});
  InitAwards();
  // Added after the rebuild, so this tag tells the two maps apart: it is absent until the second
  // rebuild has stored its map.
  Insert({0, "new_tag", "1001", R"({"15":1})", 0, 0, "", 0});

  // Taken after the inserts, which would otherwise have to wait for the lock themselves.
  testkit::TableLock lock("func_award");
  ASSERT_TRUE(lock.ok());
  auto rebuild = std::async(std::launch::async, [] { InitAwards(); });
  // The rebuild is stuck on the lock; lookups answer from the current map.
  EXPECT_EQ(rebuild.wait_for(300ms), std::future_status::timeout);
  for (int i = 0; i < 100; i++) {
    ASSERT_NE(GetFuncMap("share_ok_1001"), nullptr);
    ASSERT_EQ(GetFuncMap("new_tag_1001"), nullptr);
  }
  // Must come before get(), which waits for a rebuild that cannot finish while the table is
  // locked.
  lock.Release();
  rebuild.get();
  EXPECT_NE(GetFuncMap("new_tag_1001"), nullptr);
}

}  // namespace
}  // namespace sharesrv::funcaward
