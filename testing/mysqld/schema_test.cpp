// The schema loads, and the service's statements run on it unchanged and
// return the columns their readers take.

#include <gtest/gtest.h>

#include "pkg/db/pool.h"
#include "testing/mysqld/mysqld.h"

namespace sharesrv::testkit {
namespace {

using db::Value;

// The tests share one database and one pool, both made once for the suite, so rows that a test
// adds stay visible to the tests after it.
class SchemaTest : public ::testing::Test {
 protected:
  // Runs once before the first test. It recreates the database, so rows left by an earlier run on
  // the same server cannot change the counts.
  static void SetUpTestSuite() {
    auto& s = MysqlServer::Shared();
    ASSERT_EQ(s.CreateSchemaDatabase("schema_check"), "");
    // Loading twice keeps the tables (the local stack reloads on start).
    ASSERT_EQ(s.RootExec(ReadFile(SHARESRV_SCHEMA_DIR "/02_players.sql"), "schema_check"), "");
    // Explicit ids tie the rows together: share_access joins content 7 to relation 70, and
    // wechat_access joins wx01 to relation 5. The second domain row has an empty url, which the
    // domain query must filter out. Several inserts leave out status although the queries ask for
    // status 1, so the schema's default is tested too.
    ASSERT_EQ(s.RootExec(R"sql(
      INSERT INTO func (mch_id, tag, conf) VALUES ('1001', 'share_ok', '{"used":0}');
      INSERT INTO `limit` (mch_id, conf) VALUES ('1001', '{"daily_ad":5}');
      INSERT INTO share_content (id, mch_id, text, url, status, type, domain_loop, domain_type)
        VALUES (7, '1001', '来{city}玩', 'https', 1, 3, 2, 1);
      INSERT INTO share_relation (id, mch_id, tag, status, app_id, channel_id, region, rel_type)
        VALUES (70, '1001', 'share_ok', 1, 'a1', 'c1', 440300, -3);
      INSERT INTO share_access (content_id, relation_id, weight) VALUES (7, 70, 5);
      INSERT INTO share_content_region_pic (share_content_id, region, app_id, channel_id, url)
        VALUES (7, 440300, 'a1', '', 'http://p/1.png');
      INSERT INTO special_channel (mch_id, channel_id, rel_type) VALUES ('1001', 'c1', 5);
      INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used)
        VALUES ('1001', 'd1.example', 0, '', '', 0, 1), ('1001', '', 0, '', '', 0, 1);
      INSERT INTO province (province_id, name) VALUES (440000, '广东省');
      INSERT INTO city (city_id, province_id, name) VALUES (440300, 440000, '深圳市');
      INSERT INTO area (area_id, city_id, name) VALUES (440305, 440300, '南山区');
      INSERT INTO wechat_appid (wechat_app_id, mch_id) VALUES ('wx01', '1001');
      INSERT INTO wechat_relation (id, app_id, channel_id) VALUES (5, 'a1', 'c1');
      INSERT INTO wechat_access (wechat_appid, relation_id) VALUES ('wx01', 5);
    )sql",
                         "schema_check"),
              "");
    // Opened after the load and with the password login over TCP, while the statements above ran
    // as root over the socket.
    pool_ = new db::Pool(s.Config("schema_check"));
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  // Uses EXPECT because a function that returns rows cannot use ASSERT. A failed query is recorded
  // and the test goes on, so callers check the size before they index the rows.
  static db::Rows Query(const std::string& sql, std::initializer_list<Value> args) {
    std::vector<Value> list(args);
    auto [rows, err] = pool_->QueryArgs({}, sql, list);
    EXPECT_FALSE(err) << sql << "\n" << err.Text();
    return rows;
  }

  // Static because the framework makes a new fixture object for each test while the pool has to
  // outlive them; TearDownTestSuite deletes it.
  static db::Pool* pool_;
};

db::Pool* SchemaTest::pool_ = nullptr;

TEST_F(SchemaTest, RuleReadsReturnTheirRows) {
  // One statement with its bound values and the size of the result it must give.
  struct Case {
    std::string sql;
    std::vector<Value> args;
    size_t rows, columns;
  };
  // The column counts follow the select lists, so a statement and its count change together: the
  // domain query names six columns and expects 6. Its one row is d1.example, as the row with the
  // empty url is excluded.
  const Case cases[] = {
      {"SELECT `tag`, `conf` FROM func WHERE `mch_id`=?", {"1001"}, 1, 2},
      {"SELECT `conf` FROM `limit` WHERE `mch_id`=? LIMIT 1", {"1001"}, 1, 1},
      {"select id,channel_id,rel_type from special_channel where mch_id=?  ", {"1001"}, 1, 3},
      {"select id,channel_id,rel_type from special_channel where mch_id=?   and channel_id=?",
       {"1001", "c1"},
       1,
       3},
      {"SELECT `id`, `region`,`channel_id`,`app_id`,`qrcode_url`,`url`,`domain` FROM "
       "share_content_region_pic WHERE `share_content_id`=?",
       {7},
       1,
       7},
      {"SELECT `url`, `region`, `app_id`, `channel_id`, `type`, `used` FROM domain WHERE "
       "`mch_id`=? AND `status`=1 AND `url`!=''",
       {"1001"},
       1,
       6},
      {"SELECT a.wechat_appid FROM wechat_access a, wechat_relation wr, wechat_appid wa WHERE "
       "wr.`app_id`=? AND wr.`channel_id`=? AND wa.`mch_id`=? AND wr.`status` = 1 AND "
       "a.`relation_id` = wr.`id` AND a.`wechat_appid` = wa.`wechat_app_id` AND a.`status` = 1 "
       "AND wa.`status` = 1",
       {"a1", "c1", "1001"},
       1,
       1},
      {"SELECT `name` FROM province WHERE `province_id`=? LIMIT 1", {440000}, 1, 1},
      {"SELECT `name` FROM city WHERE `city_id`=? LIMIT 1", {440300}, 1, 1},
      {"SELECT `name` FROM area WHERE `area_id`=? LIMIT 1", {440305}, 1, 1},
  };
  for (const Case& c : cases) {
    // Adds the statement to each failure message, since the cases all fail on the same source
    // lines.
    SCOPED_TRACE(c.sql);
    auto [rows, err] = pool_->QueryArgs({}, c.sql, c.args);
    ASSERT_FALSE(err) << err.Text();
    // Must be an ASSERT: rows[0] on the next line needs at least one row.
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows[0].Size(), c.columns);
  }
}

TEST_F(SchemaTest, ContentQueryJoinsContentsWithTheirRelations) {
  const std::string sql =
      "SELECT c.`id`, c.`title` ,c.`text`,c.`icon`,c.`pic` ,c.`url` ,c.`status`, c.`ctime` "
      ",c.`type`, c.`pic_text`,c.`edit_pic`,c.`is_system_share` ,c.`is_rand` ,c.`utime` "
      ",c.`pic_type`,c.`resolve_pic` ,c.`resolve_logo`,c.`resolve_logo_coordinate` "
      ",c.`resolve_qrcode_logo` ,c.`resolve_qrcode_coordinate` ,c.`resolve_text_coordinate` "
      ",c.`resolve_text_content`,c.`resolve_text_size` ,c.`resolve_text_color`,c.`text_type` "
      ",c.`domain_loop` ,c.`domain_type` ,c.`card_pic`,c.`card_text` "
      ",c.`appshare_title`,c.`appshare_text` ,c.`appshare_pic`,c.`appshare_url`,ar.`region`,ar."
      "`app_id`,ar.`channel_id`,ar.`rel_type`,ar.`weight` FROM share_content AS c, (SELECT "
      "a.`content_id`,a.`weight`, r.`app_id`,r.`channel_id`,r.`region`,r.`rel_type` FROM "
      "share_access a INNER JOIN share_relation r ON a.`relation_id` = r.`id` WHERE r.`mch_id`=? "
      "AND r.`tag`=? AND r.`status`=1) AS ar WHERE c.`id`=ar.`content_id` AND `mch_id`=? AND "
      "`status`=1";
  // The first mch_id and the tag select relations in the inner query; the last mch_id selects
  // contents in the outer one. The inner query does not return mch_id or status, so the bare names
  // outside can only mean share_content.
  auto rows = Query(sql, {"1001", "share_ok", "1001"});
  ASSERT_EQ(rows.size(), 1u);
  const db::Row& r = rows[0];
  // 33 columns of share_content plus region, app_id, channel_id, rel_type and weight from the
  // joined relation.
  ASSERT_EQ(r.Size(), 38u);
  EXPECT_EQ(r.Int("id"), 7);
  EXPECT_EQ(r.Text("text"), "来{city}玩");
  EXPECT_EQ(r.Text("url"), "https");
  EXPECT_TRUE(r.Time("ctime").has_value());
  EXPECT_TRUE(r.Time("utime").has_value());
  EXPECT_EQ(r.Int("type"), 3);
  EXPECT_EQ(r.Int("domain_loop"), 2);
  // From here on the values come from relation 70 and its access row, which shows that the join
  // paired them with content 7.
  EXPECT_EQ(r.Int("region"), 440300);
  EXPECT_EQ(r.Text("app_id"), "a1");
  EXPECT_EQ(r.Text("channel_id"), "c1");
  EXPECT_EQ(r.Int("rel_type"), -3);
  EXPECT_EQ(r.Int("weight"), 5);
  // Identifiers compare byte for byte.
  EXPECT_TRUE(Query(sql, {"1001", "SHARE_OK", "1001"}).empty());
}

// Takes one award through insert, update, read and delete. The suite setup puts nothing in
// func_award, so the unfiltered read below can expect exactly one row.
TEST_F(SchemaTest, FuncAwardStatementsRun) {
  auto [ins, err] = pool_->Exec(
      "INSERT INTO func_award (`func`, `mch_id`, `awards`, `limit_num`, `awards_type`, "
      "`remark`) VALUES (?, ?, ?, ?, ?, ?)",
      "share_ok", "1001", R"({"15":100})", 3, 0, "r");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(ins.last_insert_id, 0);

  const std::string update =
      "UPDATE func_award set func = ?,mch_id=?,awards=?,limit_num=?,awards_type=?,remark=?,"
      "utime=now() where func=? and mch_id=? ";
  // Eight values are bound: six to set and two for the key. The awards text differs from the
  // inserted one, so the row counts as changed even when utime falls in the same second.
  auto [changed, err2] =
      pool_->Exec(update, "share_ok", "1001", R"({"15":200})", 3, 0, "r", "share_ok", "1001");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(changed.rows_affected, 1);
  // Keys compare byte for byte: a trailing space or another case is another key.
  for (auto [func, mch] : {std::pair{"tree", "1001"},
                           {"share_ok ", "1001"},
                           {"share_ok", "1001 "},
                           {"SHARE_OK", "1001"}}) {
    // The database default utf8mb4_general_ci ignores case and trailing spaces, so these keys stay
    // distinct only if the key columns have a stricter collation of their own.
    SCOPED_TRACE(std::string(func) + "|" + mch);
    // The same key is written and searched for, so a wrong match would rename the row and set its
    // award to 300.
    auto [none, err3] = pool_->Exec(update, func, mch, R"({"15":300})", 3, 0, "r", func, mch);
    ASSERT_FALSE(err3) << err3.Text();
    EXPECT_EQ(none.rows_affected, 0);
    EXPECT_TRUE(Query("select id from func_award where func=? and mch_id=?", {func, mch}).empty());
  }

  auto rows = Query("select func,mch_id,awards,limit_num,awards_type,remark from func_award ", {});
  ASSERT_EQ(rows.size(), 1u);
  // Still the 200 of the first update, so none of the four near keys touched the row.
  EXPECT_EQ(rows[0].Text("awards"), R"({"15":200})");

  auto [del, err4] =
      pool_->Exec("delete from func_award where func=? and mch_id=?", "share_ok", "1001");
  ASSERT_FALSE(err4) << err4.Text();
  // One row deleted also leaves the table as empty as the test found it.
  EXPECT_EQ(del.rows_affected, 1);
}

}  // namespace
}  // namespace sharesrv::testkit
