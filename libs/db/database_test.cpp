/*
 * Tests the SQL helper in two ways: against a real MySQL server for counts, NULLs, conversions and
 * error texts, and against a recording pool for the exact procedure texts. The server tests share
 * one pool and one table, which is emptied before each test. The recording pool needs no server;
 * it answers with whatever result the test has put in it and keeps what it was sent.
 */
#include "libs/db/database.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/db/pool.h"
#include "testing/mysqld/mysqld.h"

namespace libs::db {
namespace {

using sharesrv::testkit::MysqlServer;

// The defaults mostly differ from the zero values, so a field that was filled with 0 or an empty
// text can be told from one that was left alone.
struct Rec {
  int64_t i64 = -1;
  int8_t i8 = -1;
  uint32_t u32 = 1;
  double f = -1;
  bool b = false;
  std::string s = "unset";
  std::vector<uint8_t> bytes{9};
  std::vector<int> other{7};  // a kind the helper does not fill
  // Ties column names to members; the queries below use these names as aliases.
  static auto SQLColumns() {
    return Columns(Column("i64", &Rec::i64), Column("i8", &Rec::i8), Column("u32", &Rec::u32),
                   Column("f", &Rec::f), Column("b", &Rec::b), Column("s", &Rec::s),
                   Column("bytes", &Rec::bytes), Column("other", &Rec::other));
  }
};

// One server database and pool serve the whole suite, so tests must not rely on rows left by
// another test.
class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& s = MysqlServer::Shared();
    ASSERT_EQ(s.CreateDatabase("helper"), "");
    ASSERT_EQ(s.RootExec("CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(20), "
                         "n BIGINT NULL)",
                         "helper"),
              "");
    sharesrv::db::ConnConfig cfg = s.Config("helper");
    cfg.parse_time = false;  // times come back as text here
    pool_ = new std::shared_ptr<sharesrv::db::Pool>(std::make_shared<sharesrv::db::Pool>(cfg));
  }
  static void TearDownTestSuite() {
    (*pool_)->Close();
    delete pool_;
  }
  // Only the rows are removed. Tests that need a certain id insert it themselves; the others just
  // ask for one above 0.
  void SetUp() override { ASSERT_FALSE(db().Exec("DELETE FROM t").second); }

  // Each call wraps the same pool anew, so a Database here is a cheap handle and must not be
  // closed by a test.
  static Database db() { return Database{"mysql", WrapPool(*pool_)}; }
  static std::shared_ptr<sharesrv::db::Pool>* pool_;
};
std::shared_ptr<sharesrv::db::Pool>* DatabaseTest::pool_ = nullptr;

TEST_F(DatabaseTest, WritesReportCountsAndIds) {
  auto d = db();
  auto [id, ierr] = d.Insert("INSERT INTO t (name, n) VALUES (?, ?)", "a", 5);
  ASSERT_FALSE(ierr) << ierr.Text();
  EXPECT_GT(id, 0);
  auto [n, uerr] = d.Update("UPDATE t SET name=? WHERE id=?", "b", id);
  EXPECT_FALSE(uerr);
  EXPECT_EQ(n, 1);
  auto [bad, berr] = d.Update("UPDATE no_such_table SET x=1");
  // -1 marks the failure; 0 would look like an update that matched nothing.
  EXPECT_EQ(bad, -1);
  EXPECT_TRUE(berr);
  auto [badi, bierr] = d.Insert("INSERT INTO t (nope) VALUES (1)");
  EXPECT_EQ(badi, -1);
  EXPECT_TRUE(bierr);
  auto [gone, derr] = d.Delete("DELETE FROM t WHERE id=?", id);
  EXPECT_FALSE(derr);
  EXPECT_EQ(gone, 1);
}

TEST_F(DatabaseTest, SelectGivesTextsWithNullAsEmpty) {
  auto d = db();
  ASSERT_FALSE(d.Exec("INSERT INTO t (id, name, n) VALUES (1, 'x', NULL), (2, NULL, -7)").second);
  auto [rows, err] = d.Select("SELECT id, name, n FROM t ORDER BY id");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Get("name"), "x");
  // NULL and a missing column both read as empty or 0 through the getters, so Exist is what tells
  // them apart.
  EXPECT_TRUE(rows[0].Exist("n"));
  EXPECT_EQ(rows[0].Get("n"), "");
  EXPECT_EQ(rows[1].Get("name"), "");
  EXPECT_EQ(rows[1].GetInt("n"), -7);
  EXPECT_EQ(rows[1].GetInt64("id"), 2);
  EXPECT_FALSE(rows[1].Exist("missing"));
  EXPECT_EQ(rows[1].GetInt("missing"), 0);

  auto [one, oerr] = d.SelectOne("SELECT id FROM t WHERE id=?", 99);
  // Finding nothing is no error for SelectOne, whereas QueryRow reports ErrNoRows for the same
  // case.
  EXPECT_FALSE(oerr);
  EXPECT_TRUE(one.empty());

  auto [none, serr] = d.Select("SELECT nope FROM t");
  EXPECT_TRUE(serr);
  EXPECT_TRUE(none.empty());
}

// QueryRow itself returns no error; no rows and a syntax error both show up only when the row is
// scanned.
TEST_F(DatabaseTest, QueryRowDefersErrorsToScan) {
  auto d = db();
  int64_t id = 0;
  EXPECT_EQ(d.QueryRow("SELECT id FROM t WHERE id=?", 1).Scan(id), sharesrv::db::ErrNoRows);
  EXPECT_TRUE(d.QueryRow("SELECT bad syntax FROM").Scan(id));
  ASSERT_FALSE(d.Exec("INSERT INTO t (id, name) VALUES (3, 'z')").second);
  std::string name;
  EXPECT_FALSE(d.QueryRow("SELECT id, name FROM t WHERE id=?", 3).Scan(id, name));
  EXPECT_EQ(id, 3);
  EXPECT_EQ(name, "z");
}

// Numbers that do not parse or do not fit become 0 and are not clamped: 300 in the int8_t gives 0
// while 127 is kept, and 4294967296 in the uint32_t gives 0 while 4294967295 is kept. For the
// bool, the text "0" reads as true and "false" as false. NULL leaves the bytes at their default
// {9}, but an empty text clears them.
TEST_F(DatabaseTest, Query2ConvertsByFieldKind) {
  struct Case {
    const char* select;
    Rec want;
  };
  // Columns come as SQL expressions so each row shows one conversion rule.
  const Case cases[] = {
      {"SELECT NULL i64, NULL i8, NULL u32, NULL f, NULL b, NULL s, NULL `bytes`, 1 other",
       {0, 0, 0, 0, false, "", {9}, {7}}},
      {"SELECT 42 i64, -5 i8, 7 u32, 2.5 f, 'true' b, 'txt' s, 'ab' `bytes`, 1 other",
       {42, -5, 7, 2.5, true, "txt", {'a', 'b'}, {7}}},
      {"SELECT 'x' i64, 300 i8, -1 u32, 'nan?' f, '0' b, 12 s, '' `bytes`, 1 other",
       {0, 0, 0, 0, true, "12", {}, {7}}},
      {"SELECT 9223372036854775807 i64, -129 i8, 4294967296 u32, 1e3 f, 'false' b, '' s, "
       "NULL `bytes`, 1 other",
       {9223372036854775807, 0, 0, 1000, false, "", {9}, {7}}},
      {"SELECT '1' i64, 127 i8, 4294967295 u32, '-0.25' f, 1 b, 'é' s, 'z' `bytes`, 1 other",
       {1, 127, 4294967295u, -0.25, true, "é", {'z'}, {7}}},
  };
  auto d = db();
  for (const auto& c : cases) {
    // The list starts with two records and must end with one, which shows that the rows replace
    // the old content and are not appended.
    std::vector<Rec> recs{Rec{}, Rec{}};
    auto err = d.Query2(c.select, &recs);
    ASSERT_FALSE(err) << c.select << ": " << err.Text();
    ASSERT_EQ(recs.size(), 1u) << c.select;
    const Rec& r = recs[0];
    EXPECT_EQ(r.i64, c.want.i64) << c.select;
    EXPECT_EQ(r.i8, c.want.i8) << c.select;
    EXPECT_EQ(r.u32, c.want.u32) << c.select;
    EXPECT_DOUBLE_EQ(r.f, c.want.f) << c.select;
    EXPECT_EQ(r.b, c.want.b) << c.select;
    EXPECT_EQ(r.s, c.want.s) << c.select;
    EXPECT_EQ(r.bytes, c.want.bytes) << c.select;
    EXPECT_EQ(r.other, c.want.other) << c.select;
  }
}

TEST_F(DatabaseTest, Query2TargetsAndFailures) {
  auto d = db();
  std::vector<int> numbers;
  int plain = 0;
  std::string text;
  // "SELECT 1" is valid SQL, so these errors can only come from the target: a list of non-records,
  // a pointer to a non-list, and an object passed without its address.
  EXPECT_EQ(d.Query2("SELECT 1", &numbers).Text(), "is not struct slice pointer");
  EXPECT_EQ(d.Query2("SELECT 1", &plain).Text(), "is not slice pointer");
  EXPECT_EQ(d.Query2("SELECT 1", text).Text(), "is not pointer");

  std::vector<Rec> kept(3);
  EXPECT_TRUE(d.Query2("SELECT nope FROM t", &kept));
  EXPECT_EQ(kept.size(), 3u);  // a failed query leaves the list as it was

  EXPECT_FALSE(d.Query2("SELECT id AS i64 FROM t", &kept));
  EXPECT_TRUE(kept.empty());  // no rows replace it with an empty list
}

// Records the statements it is given and answers from a script.
class RecordingPool final : public SQLPool {
 public:
  // Hands out copies of the scripted rows and error, so one script serves repeated calls until the
  // test changes it.
  errors::Result<Rows> Query(std::string_view sql, std::span<const Value> args) override {
    Record(sql, args);
    return {rows, err};
  }
  errors::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) override {
    Record(sql, args);
    return {exec, err};
  }
  void Close() override {}

  // Queries and statements share one log, so the order of calls across both kinds can be checked.
  void Record(std::string_view sql, std::span<const Value> args) {
    std::lock_guard lock(mu);
    texts.emplace_back(sql);
    argc.push_back(args.size());
  }

  // Guards texts and argc inside Record; the scripted answers below are set by the test between
  // calls, without the lock.
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<size_t> argc;
  Rows rows;
  ExecResult exec;
  errors::Error err;
};

TEST(Proc, TextsAndNames) {
  EXPECT_EQ(GetProcPlaceholder(0), "");
  EXPECT_EQ(GetProcPlaceholder(1), "?");
  EXPECT_EQ(GetProcPlaceholder(3), "?,?,?");

  auto rec = std::make_shared<RecordingPool>();
  Database d{"mssql", rec};
  // The fields are affected rows, then generated id. An id of 0 makes ExecProc fall back to the 4
  // rows; with {1, 77} below, the id 77 wins.
  rec->exec = ExecResult{4, 0};
  auto [n, err] = d.ExecProc("sp_clean");
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 4);  // no generated id: the affected rows
  rec->exec = ExecResult{1, 77};
  EXPECT_EQ(d.ExecProc("dbo.sp_add", "a", 2, 3.5).first, 77);
  EXPECT_FALSE(d.GetExecProcErr("sp_x", 1));
  (void)d.ProcSelect("sp_list", 1, 2);
  (void)d.ProcSelectOne("sp_one");
  (void)d.ProcQuery("sp_q", 1);
  (void)d.ProcQueryRow("sp_r", 1, 2);
  // One entry for each of the seven calls above, in call order. Calls without arguments keep the
  // space after the name.
  const std::vector<std::string> want = {"EXEC sp_clean ",   "EXEC dbo.sp_add ?,?,?", "EXEC sp_x ?",
                                         "EXEC sp_list ?,?", "EXEC sp_one ",          "EXEC sp_q ?",
                                         "EXEC sp_r ?,?"};
  EXPECT_EQ(rec->texts, want);
  EXPECT_EQ(rec->argc, (std::vector<size_t>{0, 3, 1, 2, 0, 1, 2}));

  // Names that are not identifiers never reach the pool.
  std::string longname(65, 'a');
  // The last name has 65 characters, one more than the limit.
  for (const std::string name :
       {std::string(""), std::string("x; DROP TABLE t"), std::string("sp name"),
        std::string("sp'--"), std::string("a/*"), longname}) {
    EXPECT_TRUE(d.GetExecProcErr(name, 1)) << name;
    EXPECT_TRUE(d.ProcSelect(name).second) << name;
    // ProcStatus has no error result of its own, so the refused name shows as status -99.
    EXPECT_EQ(d.ProcStatus(name).status, -99) << name;
  }
  // An unchanged count proves that none of the refused names led to a statement.
  EXPECT_EQ(rec->texts.size(), want.size());
  rec->err = errors::New("driver failure");
  auto [zero, eerr] = d.ExecProc("sp_fail");
  // ExecProc gives 0 on failure, where Update and Insert give -1.
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(eerr.Text(), "driver failure");
}

TEST_F(DatabaseTest, ProcStatusAndServerErrors) {
  auto d = db();
  // The server has no EXEC: its error comes back unchanged.
  auto [n, err] = d.ExecProc("sp_none", 1);
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("SQL syntax"), std::string::npos) << err.Text();
  auto st = d.ProcStatus("sp_none");
  EXPECT_EQ(st.status, -99);
  // The server's message travels inside the row result and comes out as the status text.
  EXPECT_NE(st.message.find("SQL syntax"), std::string::npos) << st.message;

  // Status rows scanned from plain statements: two columns read, one does not.
  EXPECT_EQ(Database::StatusOf(d.QueryRow("SELECT 3, 'done'")).status, 3);
  EXPECT_EQ(Database::StatusOf(d.QueryRow("SELECT 3, 'done'")).message, "done");
  // One column cannot fill both status and message, so the scan fails and the 3 is not reported.
  auto one = Database::StatusOf(d.QueryRow("SELECT 3"));
  EXPECT_EQ(one.status, -99);
  EXPECT_FALSE(one.message.empty());
}

}  // namespace
}  // namespace libs::db
