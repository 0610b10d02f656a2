/*
 * Exercises rows, argument binding and error recognition end to end, against a real server from
 * the test kit. The suite creates the rowtest database once, with a scratch table vals and a table
 * people holding alice and bob. Before each test a fresh pool is opened and vals is emptied, but
 * people is shared and never reset. A test that adds a person must therefore remove it again,
 * because others count on exactly two rows there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "pkg/db/pool.h"
#include "testing/mysqld/mysqld.h"

namespace sharesrv::db {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testkit::MysqlServer;

// Fixture whose tables live as long as the suite, while the pool is made anew for each test.
class RowTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Both helpers return an error text, so the empty string means
  // success. The unique key on people.name is what the duplicate tests run into.
  static void SetUpTestSuite() {
    auto& s = MysqlServer::Shared();
    ASSERT_EQ(s.CreateDatabase("rowtest"), "");
    ASSERT_EQ(s.RootExec(R"sql(
      CREATE TABLE vals (
        id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
        s VARCHAR(64) CHARACTER SET utf8mb4 NULL,
        b BLOB NULL,
        i BIGINT NULL,
        u BIGINT UNSIGNED NULL,
        d DOUBLE NULL,
        t DATETIME(6) NULL,
        n INT NULL,
        big MEDIUMTEXT NULL);
      CREATE TABLE people (
        id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
        name VARCHAR(64) COLLATE utf8mb4_bin NOT NULL,
        UNIQUE KEY uk_name (name));
      INSERT INTO people (name) VALUES ('alice'), ('bob');
    )sql",
                         "rowtest"),
              "");
  }

  // With parse_time on, date and time columns arrive as TimePoint values; with it off they arrive
  // as text.
  static ConnConfig Config(bool parse_time) {
    ConnConfig cfg = MysqlServer::Shared().Config("rowtest");
    cfg.parse_time = parse_time;
    return cfg;
  }

  void SetUp() override {
    pool_ = std::make_unique<Pool>(Config(true));
    // DELETE leaves the AUTO_INCREMENT counter where it was, so a test cannot assume its first row
    // gets id 1; it must give the id itself or order by it.
    ASSERT_FALSE(pool_->Exec("DELETE FROM vals").second);
  }

  std::unique_ptr<Pool> pool_;
};

TEST_F(RowTest, SingleRowQueryWithoutRowGivesNoRows) {
  // QueryRow reports a missing row as the ErrNoRows error along with an empty Row, whereas Query
  // below gives an empty list and no error.
  auto [row, err] = pool_->QueryRow(500ms, "SELECT id FROM people WHERE name=?", "carol");
  EXPECT_EQ(err, ErrNoRows);
  EXPECT_EQ(err.Text(), "sql: no rows in result set");
  EXPECT_EQ(row.Size(), 0u);
  // A multi-row query without rows is no error.
  auto [rows, err2] = pool_->Query("SELECT id FROM people WHERE name=?", "carol");
  EXPECT_FALSE(err2);
  EXPECT_TRUE(rows.empty());
}

TEST_F(RowTest, TypedValuesRoundTrip) {
  const std::string emoji = "分享 😀🎉 \"q\" \\ <b>&";
  // The length is given explicitly because the data starts with a NUL byte; built from the pointer
  // alone, the string would be empty.
  const std::string bytes("\0\xff\x01\x80zz", 6);
  // The microseconds match the DATETIME(6) column; a column with fewer digits would not return the
  // same value.
  const TimePoint when = sys_days{2024y / 3 / 5} + 14h + 7min + 9s + 123456us;
  // Longer than the 65535 bytes a plain TEXT column holds, hence the MEDIUMTEXT column.
  const std::string big(200000, 'x');

  // The integers sit at the edges of their types: the lowest int64 and the highest uint64. The
  // second insert below adds the highest int64 and an optional that holds a value, next to the
  // kNull bound here.
  auto [res, err] =
      pool_->Exec("INSERT INTO vals (s, b, i, u, d, t, n, big) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  emoji, Bytes{bytes}, std::numeric_limits<int64_t>::min(),
                  std::numeric_limits<uint64_t>::max(), 3.25, when, kNull, big);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.rows_affected, 1);
  EXPECT_GT(res.last_insert_id, 0);
  ASSERT_FALSE(pool_
                   ->Exec("INSERT INTO vals (i, n) VALUES (?, ?)",
                          std::numeric_limits<int64_t>::max(), std::optional<int32_t>(-5))
                   .second);

  // Ordering by id makes rows[0] the full insert and rows[1] the sparse one.
  auto [rows, qerr] = pool_->Query("SELECT s, b, i, u, d, t, n, big FROM vals ORDER BY id");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_EQ(rows.size(), 2u);
  const Row& r = rows[0];
  EXPECT_EQ(r.Columns(), (std::vector<std::string>{"s", "b", "i", "u", "d", "t", "n", "big"}));
  EXPECT_EQ(r.Text("s"), emoji);
  EXPECT_EQ(r.Text("b"), bytes);
  EXPECT_EQ(r.Int("i"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.Int("u"), std::nullopt);  // does not fit int64
  EXPECT_EQ(r.Text("u"), "18446744073709551615");
  EXPECT_EQ(r.Double("d"), 3.25);
  EXPECT_EQ(r.Time("t"), when);
  EXPECT_EQ(r.Text("t"), "2024-03-05 14:07:09.123456");
  EXPECT_TRUE(r.IsNull("n"));
  EXPECT_EQ(r.Int("n"), std::nullopt);
  EXPECT_EQ(r.Text("big"), big);
  EXPECT_EQ(rows[1].Int("i"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(rows[1].Int("n"), -5);
  EXPECT_TRUE(rows[1].IsNull("s"));

  // The same values through Scan.
  std::string s, b, big_out;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  TimePoint t;
  // Starts with a value, so the nullopt expected below proves that Scan reset it for NULL.
  std::optional<int32_t> n = 42;
  ASSERT_FALSE(r.Scan(s, b, i, u, d, t, n, big_out));
  EXPECT_EQ(s, emoji);
  EXPECT_EQ(b, bytes);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d, 3.25);
  EXPECT_EQ(t, when);
  EXPECT_EQ(n, std::nullopt);
}

TEST_F(RowTest, ScanRefusesWhatDoesNotFit) {
  ASSERT_FALSE(pool_->Exec("INSERT INTO vals (s, i) VALUES ('abc', 300)").second);
  // The insert left n out, so it is NULL. That is the column the scans below trip over when its
  // destination is a plain int32_t, and the one that fits once the destination is an optional.
  auto [row, err] = pool_->QueryRow("SELECT s, i, n FROM vals");
  ASSERT_FALSE(err) << err.Text();
  std::string s;
  int64_t i = 0;
  int32_t n = 0;
  int8_t small = 0;
  // The count is checked before any column is read, so this call writes neither destination.
  EXPECT_NE(row.Scan(s, i).Text().find("expected 3 destination arguments"), std::string::npos);
  EXPECT_NE(row.Scan(s, i, n).Text().find("column index 2, name \"n\""), std::string::npos);
  EXPECT_TRUE(row.Scan(i, i, n));      // 'abc' is no integer
  // The value first reads as int64 and is then checked against int8_t's range, which ends at 127.
  EXPECT_TRUE(row.Scan(s, small, n));  // 300 does not fit 8 bits
  std::optional<int32_t> maybe;
  EXPECT_FALSE(row.Scan(s, i, maybe));
  EXPECT_EQ(i, 300);
}

TEST_F(RowTest, TimesReadAsUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  auto [row, err] =
      pool_->QueryRow("SELECT CAST('2024-03-05 14:07:09' AS DATETIME), CAST('2024-03-05' AS DATE)");
  // The zone is restored before the first ASSERT, which returns from the test on failure and would
  // otherwise leave Asia/Shanghai set for the tests that follow.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_FALSE(err) << err.Text();
  // Shanghai is eight hours ahead of UTC, so a conversion through the local zone would give
  // 06:07:09 here.
  EXPECT_EQ(row.Time(0), TimePoint{sys_days{2024y / 3 / 5} + 14h + 7min + 9s});
  EXPECT_EQ(row.Text(0), "2024-03-05 14:07:09");
  EXPECT_EQ(row.Time(1), TimePoint{sys_days{2024y / 3 / 5}});
  EXPECT_EQ(row.Text(1), "2024-03-05");

  // Without parseTime the same columns are text only.
  Pool text_pool(Config(false));
  // The fields now hold strings: Time finds no TimePoint and gives nothing, while Text returns the
  // server's words unchanged.
  auto [text_row, err2] = text_pool.QueryRow("SELECT CAST('2024-03-05 14:07:09' AS DATETIME)");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(text_row.Time(0), std::nullopt);
  EXPECT_EQ(text_row.Text(0), "2024-03-05 14:07:09");
}

TEST_F(RowTest, MidnightKeepsTheFormOfItsColumn) {
  // At 00:00:00 the server sends no time of day; the text form still
  // follows the column: a DATETIME stays a date and time.
  ASSERT_FALSE(pool_->Exec("INSERT INTO vals (id, t) VALUES (1, '2024-03-05 00:00:00')").second);
  // The columns differ only in declared type and precision: no fraction, three digits, six digits,
  // a bare DATE, and a DATETIME made from a date. All five hold the same instant, so only the text
  // form can tell them apart.
  auto [row, err] = pool_->QueryRow(
      "SELECT CAST('2024-03-05 00:00:00' AS DATETIME), CAST('2024-03-05 00:00:00' AS DATETIME(3)), "
      "t, CAST('2024-03-05' AS DATE), TIMESTAMP('2024-03-05') FROM vals WHERE id=1");
  ASSERT_FALSE(err) << err.Text();
  const TimePoint midnight{sys_days{2024y / 3 / 5}};
  const char* texts[] = {"2024-03-05 00:00:00", "2024-03-05 00:00:00.000",
                         "2024-03-05 00:00:00.000000", "2024-03-05", "2024-03-05 00:00:00"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row.Time(i), midnight);
    EXPECT_EQ(row.Text(i), texts[i]);
  }
}

TEST_F(RowTest, ArgumentsAreNeverReadAsSql) {
  // Pasted between quotes, the second text would make the condition name='alice' OR '1'='1', which
  // matches both people. Bound as an argument it is merely a name nobody has, so the count is 0.
  const std::string attacks[] = {"' OR 1=1 --", "alice' OR '1'='1", "x'; DROP TABLE people; --"};
  for (const std::string& attack : attacks) {
    SCOPED_TRACE(attack);
    auto [row, err] = pool_->QueryRow("SELECT COUNT(*) FROM people WHERE name=?", attack);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(row.Int(0), 0);
    // Stored and read back as the plain text it is.
    ASSERT_FALSE(pool_->Exec("INSERT INTO vals (s) VALUES (?)", attack).second);
    auto [back, err2] = pool_->QueryRow("SELECT s FROM vals WHERE s=?", attack);
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(back.Text(0), attack);
  }
  // Shows that the table survived the DROP text and still has its two rows.
  auto [count, err] = pool_->QueryRow("SELECT COUNT(*) FROM people");
  ASSERT_FALSE(err);
  EXPECT_EQ(count.Int(0), 2);
}

TEST_F(RowTest, ExecCountsChangedRowsAndDuplicatesAreRecognised) {
  auto [ins, err] = pool_->Exec("INSERT INTO people (name) VALUES (?)", "carol");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ins.rows_affected, 1);
  // Alice and bob took ids 1 and 2.
  EXPECT_GT(ins.last_insert_id, 2);

  // The unique key refuses the second carol. The error must carry both the server's number and its
  // wording, which the checks below look at separately.
  auto [dup, err2] = pool_->Exec("INSERT INTO people (name) VALUES (?)", "carol");
  ASSERT_TRUE(err2);
  EXPECT_TRUE(IsDuplicateEntry(err2));
  EXPECT_NE(err2.Text().find("Error 1062 (23000): Duplicate entry 'carol'"), std::string::npos)
      << err2.Text();
  // Told by the number the server gave, never by words in a text.
  EXPECT_FALSE(IsDuplicateEntry(errors::New("Error 1062 (23000): Duplicate entry 'x'")));
  EXPECT_FALSE(IsDuplicateEntry(errors::New("Error 1146 (42S02): Table doesn't exist")));

  // Affected rows count changed rows: rewriting the same value changes none.
  auto [same, err3] = pool_->Exec("UPDATE people SET name=? WHERE name=?", "carol", "carol");
  ASSERT_FALSE(err3);
  EXPECT_EQ(same.rows_affected, 0);
  auto [changed, err5] = pool_->Exec("UPDATE people SET name=? WHERE name=?", "carl", "carol");
  ASSERT_FALSE(err5);
  EXPECT_EQ(changed.rows_affected, 1);
  // Puts people back to alice and bob, as the other tests expect.
  auto [gone, err4] = pool_->Exec("DELETE FROM people WHERE name=?", "carl");
  ASSERT_FALSE(err4);
  EXPECT_EQ(gone.rows_affected, 1);
}

// The server words its errors in the session's lc_messages; the refusals
// callers act on are recognised whatever the language.
TEST_F(RowTest, RefusalsAreToldByNumberInAnyLanguage) {
  struct Case {
    const char* lc;
    const char* words;  // how this server words a duplicate
  } cases[] = {{"en_US", "Duplicate entry"}, {"de_DE", "Doppelter Eintrag"}};
  // Each language gets its own pool, so the session setting does not reach pool_ or the next
  // round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lc);
    Pool pool(Config(true));
    pool.SetMaxOpen(1);  // the session setting holds for every statement below
    ASSERT_FALSE(pool.Exec(std::string("SET lc_messages='") + c.lc + "'").second);

    auto [dup, err] = pool.Exec("INSERT INTO people (name) VALUES (?)", "alice");
    ASSERT_TRUE(err);
    // Confirms that the language really changed; without this the German round could pass on
    // English messages.
    EXPECT_NE(err.Text().find(c.words), std::string::npos) << err.Text();
    EXPECT_TRUE(IsDuplicateEntry(err)) << err.Text();
    EXPECT_EQ(ServerErrorNumber(err), 1062u);
    // Context added on the way up keeps the cause.
    EXPECT_TRUE(IsDuplicateEntry(errors::Wrap(err, "save")));

    // The contrasting case: a missing table is an error too, but not a duplicate.
    // ServerErrorNumber gives 0 for it although the text shows 1146, so a 0 does not mean that the
    // server raised no error.
    auto [none, err2] = pool.Exec("INSERT INTO no_such_table (name) VALUES (?)", "alice");
    ASSERT_TRUE(err2);
    EXPECT_FALSE(IsDuplicateEntry(err2)) << err2.Text();
    EXPECT_EQ(ServerErrorNumber(err2), 0u);
    EXPECT_NE(err2.Text().find("Error 1146 (42S02)"), std::string::npos) << err2.Text();
  }
}

TEST_F(RowTest, ArgumentCountMustMatchThePlaceholders) {
  // Two placeholders and one argument. The mismatch is reported as an error of its own rather than
  // binding NULL to the missing one.
  auto [rows, err] = pool_->Query("SELECT ? + ?", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sql: expected 2 arguments, got 1");
}

TEST_F(RowTest, ValuesReadAsTextWhereTheServerHasNoNativeForm) {
  // The DECIMAL comes back with all ten digits of its scale, and Double parses that text to 1.25.
  // TIME stays text even though this pool has parse_time on.
  auto [row, err] = pool_->QueryRow(
      "SELECT CAST(? AS DECIMAL(30,10)), CAST('12:34:56' AS TIME), b'101', 1.5e300", 1.25);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(row.Text(0), "1.2500000000");
  EXPECT_EQ(row.Double(0), 1.25);
  EXPECT_EQ(row.Text(1), "12:34:56");
  // The bits 101 are the number 5, returned as one raw byte and not as the digit "5".
  EXPECT_EQ(row.Text(2), std::string("\x05", 1));
  EXPECT_EQ(row.Double(3), 1.5e300);
}

}  // namespace
}  // namespace sharesrv::db
