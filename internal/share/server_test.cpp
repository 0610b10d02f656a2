/*
 * Runs the share operations ShareData, GetLimit, Report and Fission against a MySQL schema and
 * compares their replies, the stored player JSON and what they send out. The fixture pins the
 * clock, empties the players table and drops the func and limit caches; a test then inserts rules
 * and a player, calls srv_, and checks the reply, the stored record and sent_, which the lambdas
 * from OutboundTo fill. Inserted rules stay in the database for the whole suite, so tests that add
 * rules use different merchant ids. Expected statistic rows start from AdRow, ReportRow or
 * FissionRow and are altered per case.
 */
#include "internal/share/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/content/content.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "internal/players/player.h"
#include "internal/share/stat_fields.h"
#include "libs/utils/rand.h"
#include "morvex/client.h"
#include "morvex/server.h"
#include "morvex/test_util.h"
#include "pkg/db/db.h"
#include "pkg/log/testing.h"
#include "pkg/time/clock.h"
#include "testing/mysqld/mysqld.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;
using testkit::CountLines;
using testkit::MysqlServer;

// The pinned "now". The stored players and registration dates below are chosen relative to this
// day, so changing it shifts which counters count as today's and who counts as new.
constexpr const char* kNow = "2024-03-05 10:00:00";

// What the operations sent out, kept for the test to compare.
struct Sent {
  // Taken inside each outbound lambda, since ShareDataOverRPC reaches them through a running
  // server and not by a direct call from the test body.
  std::mutex mu;
  std::vector<StatRow> rows;
  std::vector<std::pair<std::string, StatRow>> promotions;
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> relations;
  std::vector<api::RequestAward> awards;
  std::map<std::string, pb::MchInfo> merchants;  // missing: the lookup fails
  // Copied into the reply of each award request, so a test sets it before calling Report.
  api::ResponseCommon award_resp;
};

// Builds the outbound hooks around a reference to s. Nothing is copied, so s has to outlive the
// returned object and any server that holds it.
Outbound OutboundTo(Sent& s) {
  Outbound o;
  o.insertSLS = [&s](std::string_view table, const StatRow& row) {
    std::lock_guard lock(s.mu);
    EXPECT_EQ(table, "share");
    s.rows.push_back(row);
  };
  o.updatePromotionData = [&s](std::string_view id, const StatRow& data) {
    std::lock_guard lock(s.mu);
    s.promotions.emplace_back(std::string(id), data);
  };
  o.addUserRelation = [&s](uint64_t user, uint64_t friendID, std::string_view event) {
    std::lock_guard lock(s.mu);
    s.relations.emplace_back(user, friendID, std::string(event));
  };
  o.GetMch = [&s](std::string_view mch) -> errors::Result<pb::MchInfo> {
    std::lock_guard lock(s.mu);
    auto it = s.merchants.find(std::string(mch));
    // The error stands for an unreachable merchant service; ReportMerchantLookupFailure depends on
    // it by leaving its merchant out of the map.
    if (it == s.merchants.end()) return {{}, errors::Wrap(errs::RPC, "no instance")};
    return {it->second, {}};
  };
  o.DetailRequest = [&s](const api::RequestAward& req, api::ResponseCommon& resp) {
    std::lock_guard lock(s.mu);
    s.awards.push_back(req);
    resp = s.award_resp;
  };
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(testkit::OpenSchemaEngine("share_ops"), "");
    // The relation gets the fixed id 1 so that the access row can refer to it. Together they tie
    // app "7" on channel "c1" to "wx9", the WxId that the app cases of ShareDataMaterialAndMethod
    // expect.
    ASSERT_EQ(MysqlServer::Shared().RootExec(
                  "INSERT INTO wechat_relation(`id`,`app_id`,`channel_id`) VALUES (1,'7','c1');"
                  "INSERT INTO wechat_access(`wechat_appid`,`relation_id`) VALUES ('wx9',1)",
                  "share_ops"),
              "");
    content::SetLoadOptions({.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
    domain::SetLoadOptions({.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
  }
  static void TearDownTestSuite() { db::Close(); }

  void SetUp() override {
    // Players are removed before each test because many tests reuse openid "o1" and the fission
    // tests share merchant "fi". The func and limit tables are not emptied here.
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
    funcpoint::DropAll();
    limit::DropAll();
    // Fixes each random draw at 0 so that a choice among several candidates comes out the same on
    // each run. TearDown removes the hook again, as it is global to the process.
    libs::utils::SetDrawForTest([](int64_t) { return int64_t{0}; });
  }
  void TearDown() override { libs::utils::SetDrawForTest(nullptr); }

  // Each test uses merchants of its own, so cached rules never leak.
  static void AddFunc(const std::string& mch, const std::string& tag, const std::string& conf) {
    ASSERT_FALSE(
        db::Engine()
            ->Exec("INSERT INTO func (`mch_id`,`tag`,`conf`) VALUES (?,?,?)", mch, tag, conf)
            .second);
  }
  static void AddLimit(const std::string& mch, const std::string& conf) {
    ASSERT_FALSE(
        db::Engine()->Exec("INSERT INTO `limit` (`mch_id`,`conf`) VALUES (?,?)", mch, conf).second);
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
    // EXPECT is needed here: ASSERT returns without a value, which does not compile in a function
    // returning a string.
    EXPECT_FALSE(err) << err.Text();
    return row.Text(0).value_or("");
  }
  static players::PlayerData StoredData(const std::string& mch, const std::string& openid) {
    players::PlayerData d;
    EXPECT_FALSE(d.UnmarshalJSON(Stored(mch, openid)));
    return d;
  }
  // A content of `mch` for tags "t" and "m-t" under app "7", channel "c1".
  static void AddContent(const std::string& mch, const std::string& columns) {
    // The content id is saved in @c at once, because each share_relation insert in the loop below
    // changes LAST_INSERT_ID(). The access row then links @c to the relation inserted just before
    // it.
    std::string sql = "INSERT INTO share_content SET `mch_id`='" + mch + "', " + columns +
                      "; SET @c = LAST_INSERT_ID();";
    // Both tags are needed because a mini game request for function "t" is looked up under "m-t",
    // while an app request uses "t" itself.
    for (const char* tag : {"t", "m-t"}) {
      sql += "INSERT INTO share_relation SET `mch_id`='" + mch + "', `tag`='" + tag +
             "', `app_id`='7', `channel_id`='c1';"
             "INSERT INTO share_access SET `content_id`=@c, `relation_id`=LAST_INSERT_ID(), "
             "`weight`=1;";
    }
    sql += "INSERT INTO wechat_appid(`wechat_app_id`,`mch_id`) VALUES ('wx9','" + mch + "')";
    ASSERT_EQ(MysqlServer::Shared().RootExec(sql, "share_ops"), "");
  }
  static int64_t Unix(const char* local) { return testkit::PinnedLocalClock::Unix(local); }

  // A complete request whose values reappear in AdRow. Platform 2 is even, which is why app id 7
  // is reported as 8 there, and the registration date falls on the pinned day, which gives isnew
  // 1.
  static pb::ArgShare ShareArg(const std::string& mch, const std::string& app_type = "app") {
    pb::ArgShare a;
    a.set_openid("o1");
    a.set_mch_id(mch);
    a.set_app_type(app_type);
    a.set_req_id("r1");
    a.set_func("t");
    a.set_app_id("7");
    a.set_channel_id("c1");
    a.set_platform(2);
    a.set_region(440305);
    a.set_gameid(5);
    a.set_roomid(6);
    a.set_wxid("wxr");
    a.set_custom("cu");
    a.set_regdate("2024-03-05 08:00:00");
    a.set_transmitargs("ta");
    return a;
  }

  // Declared first so that the time is already pinned when the later members are built. Being a
  // member, it starts again at kNow for each test, even after a test has moved it.
  testkit::PinnedLocalClock clock_{kNow};
  // Has to stay above srv_: the server's hooks hold a reference to it, and members are built in
  // declaration order and destroyed in reverse.
  Sent sent_;
  Server srv_{OutboundTo(sent_)};
};

// Counters of a player last saved today, with 2 uses of "t" today.
std::string PlayerDoc(int64_t t_last) {
  return R"({"up":"2024-03-05 09:00:00","t_stf":3,"t_stg":2,"t_stt":1,"t_ad":5,"t_app_ad":6,)"
         R"("d_award_s":4,"d_award_ad":7,"fusc":8,"fsm":{"t":{"v":2,"lt":)" +
         std::to_string(t_last) + "}}}";
}

// Action 4 yields type "ad" with method 4. Platform 3 serves requests from platform 1 as well as
// 2, and both occur in these tests.
constexpr const char* kAdFunc = R"({"allow_action_type":4,"platform":3})";
// The fission target of 8 equals the fusc of PlayerDoc, so that player has just reached it and
// gets the "limit" share caps, 12 for an app, instead of the "normal" ones. No ad caps are set, so
// the ad show limit comes out as 0.
constexpr const char* kAdLimit = R"({"ad_channel_appid":{"c1":["7"]},"fission_user_share_count":8,)"
                                 R"("mini_game_share_show_limit":11,"app_share_show_limit":12})";

// The "getdata" row of ShareArg with the player of PlayerDoc, for an ad.
StatRow AdRow() {
  return StatRow{
      {"action", "getdata"}, {"bought", "0"},      {"userid", "o1"},   {"isnew", "1"},
      {"time", kNow},        {"level", "1"},       {"appid", "8"},     {"channelid", "c1"},
      {"productid", "7"},    {"platformid", "12"}, {"apptype", "app"}, {"region", "440305"},
      {"gameid", "5"},       {"roomid", "6"},      {"func", "t"},      {"forcetype", ""},
      {"forcemethod", "0"},  {"type", "ad"},       {"method", "4"},    {"material", ""},
      {"materialid", "0"},   {"wxid", "wxr"},      {"custom", "cu"},   {"share_a_today", "4"},
      {"ad_a_today", "7"},   {"fusc", "8"},        {"uselimit", "2"},
  };
}

// A player is new when the registration text names the pinned day, either as a dashed date, with
// or without a time after it, or as exactly six digits. Eight digits, six digits with a trailing
// space, and a date without zero padding all count as not new.
TEST(StatFields, NewPlayerForms) {
  testkit::PinnedLocalClock clock(kNow);
  struct {
    const char* regdate;
    const char* want;
  } cases[] = {
      {"2024-03-05", "1"},
      {"2024-03-05 23:59:59", "1"},
      {"240305", "1"},
      {"20240305", "0"},
      {"2024-03-04 10:00:00", "0"},
      {"240305 ", "0"},
      {"", "0"},
      {"2024-3-5", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewText(c.regdate, time::Now()), c.want) << c.regdate;
  }
}

// The parity of the platform decides both values. An odd platform keeps the app id and gives "11";
// an even one adds 1 to the id and gives "12", so 7 on platform 2 becomes 8. Text that is not a
// number counts as 0, and the largest int64 stays as it is instead of wrapping.
TEST(StatFields, PlatformBit) {
  struct {
    const char* app_id;
    int64_t platform;
    const char* appid;
    const char* platformid;
  } cases[] = {
      {"7", 1, "7", "11"}, {"7", 2, "8", "12"},
      {"7", 3, "7", "11"}, {"x", 1, "0", "11"},
      {"", 0, "1", "12"},  {"9223372036854775807", 0, "9223372036854775807", "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatAppID(c.app_id, c.platform), c.appid) << c.app_id << " " << c.platform;
    EXPECT_EQ(StatPlatformID(c.platform), c.platformid) << c.platform;
  }
}

// Follows one ad request from rule to reply and row. The use counted earlier today is reported but
// not raised, because asking for share data is not yet a use; Report does the counting.
TEST_F(ServerTest, ShareDataAd) {
  AddFunc("ad", "t", kAdFunc);
  AddLimit("ad", kAdLimit);
  AddPlayer("ad", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
  // Taken before the call so that the comparison below would notice any write, even one that
  // changes a timestamp alone.
  const std::string before = Stored("ad", "o1");

  api::RespShareData r;
  ASSERT_FALSE(srv_.ShareData(morvex::Background(), ShareArg("ad"), &r));
  EXPECT_EQ(r.Type, "ad");
  EXPECT_EQ(r.Method, 4);
  EXPECT_EQ(r.Material, "");
  EXPECT_EQ(r.Title, "");
  // Sum of the three share counters, 3+2+1.
  EXPECT_EQ(r.Shared, 6);
  EXPECT_EQ(r.SharedAward, 4);
  // Sum of the two ad counters, 5+6.
  EXPECT_EQ(r.Ad, 11);
  EXPECT_EQ(r.AdAward, 7);
  EXPECT_EQ(r.Times, 2);
  EXPECT_EQ(r.FissionUserShareCount, 8);
  EXPECT_EQ(r.ShareShowLimit, 12);  // fission target reached, app
  EXPECT_EQ(r.AdShowLimit, 0);
  EXPECT_EQ(r.Func, "t");
  EXPECT_EQ(r.Transmitargs, "ta");
  EXPECT_EQ(r.Uuid.size(), 32u);
  EXPECT_EQ(r.Needreport, 1);
  EXPECT_EQ(r.Syncreport, 1);
  ASSERT_EQ(sent_.rows.size(), 1u);
  EXPECT_EQ(sent_.rows[0], AdRow());
  EXPECT_EQ(Stored("ad", "o1"), before);  // nothing saved

  api::RespShareData again;
  ASSERT_FALSE(srv_.ShareData(morvex::Background(), ShareArg("ad"), &again));
  // The id is made anew for each request, even when the request is identical.
  EXPECT_NE(again.Uuid, r.Uuid);
}

// The merchant has no rules at all, so getting MissParam and not a rule error shows that the
// parameters are checked before anything is looked up. Each round clears one required field
// through a pointer to its clear method.
TEST_F(ServerTest, ShareDataMissingParameterReadsNothing) {
  for (auto clear :
       {&pb::ArgShare::clear_app_type, &pb::ArgShare::clear_mch_id, &pb::ArgShare::clear_openid}) {
    pb::ArgShare a = ShareArg("nothing");
    (a.*clear)();
    api::RespShareData r;
    EXPECT_EQ(srv_.ShareData(morvex::Background(), a, &r), errs::MissParam);
    EXPECT_EQ(r.Needreport, 0);
  }
  EXPECT_TRUE(sent_.rows.empty());
}

// Checks how the content type, the app type and the allowed action together decide the material
// and the method returned. The method may differ from the action: a card allowed for action 1
// comes back with method 2, while action 8 stays 8 in both cases that use it.
TEST_F(ServerTest, ShareDataMaterialAndMethod) {
  struct Case {
    const char* name;
    const char* app_type;
    const char* columns;
    // Goes into allow_action_type; the method field below is what the reply and the row should
    // carry after any adjustment.
    int action;
    const char* material;
    int method;
    const char* image;
  } cases[] = {
      {"picture to group", "minigame", "`type`=1, `pic`='p.png'", 2, "image", 2, "p.png"},
      {"card to group", "minigame", "`type`=3, `card_pic`='c.png', `card_text`='ct'", 2, "card", 2,
       "c.png"},
      {"card to friend keeps 8", "minigame", "`type`=3, `card_pic`='c.png'", 8, "card", 8, "c.png"},
      {"card to timeline goes to group", "app", "`type`=3, `card_pic`='c.png'", 1, "card", 2,
       "c.png"},
      {"app to mini program", "app",
       "`type`=4, `appshare_pic`='a.png', `appshare_url`='https://l.example/a'", 1, "a2m", 2,
       "a.png"},
      {"plain without picture, mini game", "minigame", "`type`=2, `icon`='i.png'", 2, "card", 2,
       "i.png"},
      {"plain without picture, app", "app", "`type`=2, `icon`='i.png'", 1, "url", 1, "i.png"},
      {"system share to group", "minigame", "`type`=2, `pic`='p.png', `is_system_share`=1", 2,
       "image", 1, "p.png"},
      {"system share to timeline", "app", "`type`=1, `pic`='p.png', `is_system_share`=1", 1,
       "image", 1, "p.png"},
      {"system card to timeline", "app", "`type`=3, `card_pic`='c.png', `is_system_share`=1", 1,
       "card", 2, "c.png"},
      {"system share to friend", "minigame", "`type`=1, `pic`='p.png', `is_system_share`=1", 8,
       "image", 8, "p.png"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A merchant per case keeps rules and content of an earlier case, cached or stored, from
    // matching the next one.
    const std::string mch = "mat" + std::to_string(n++);
    const std::string tag = std::string(c.app_type) == "minigame" ? "m-t" : "t";
    AddFunc(mch, tag, R"({"platform":3,"allow_action_type":)" + std::to_string(c.action) + "}");
    AddLimit(mch, "{}");
    AddContent(mch, std::string(c.columns) + ", `title`='T', `url`='https://l.example/p'");
    sent_.rows.clear();

    api::RespShareData r;
    errors::Error err = srv_.ShareData(morvex::Background(), ShareArg(mch, c.app_type), &r);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Type, "share");
    EXPECT_EQ(r.Material, c.material);
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.Image, c.image);
    EXPECT_GT(r.MaterialId, 0);
    // The "wx9" id is expected for app requests alone; the mini game cases get an empty one
    // although the same content rows exist for them.
    EXPECT_EQ(r.WxId, tag == "t" ? "wx9" : "");
    ASSERT_EQ(sent_.rows.size(), 1u);
    StatRow want = AdRow();
    want["apptype"] = c.app_type;
    want["type"] = "share";
    want["method"] = std::to_string(c.method);
    want["material"] = c.material;
    want["materialid"] = std::to_string(r.MaterialId);
    // No player is stored for these merchants, so the counters that AdRow takes from PlayerDoc
    // fall to 0, and the level with them.
    for (const char* k : {"share_a_today", "ad_a_today", "fusc", "uselimit"}) want[k] = "0";
    want["level"] = "0";
    EXPECT_EQ(sent_.rows[0], want);
  }
}

// The player has 2 uses today against a daily limit of 2, so the first call is refused without a
// row or a save. One second past midnight the same request passes, because the uses and the daily
// counters start again.
TEST_F(ServerTest, ShareLimitThenNextDay) {
  AddFunc("lim", "t", R"({"allow_action_type":4,"platform":3,"daily_limit":2})");
  AddLimit("lim", kAdLimit);
  AddPlayer("lim", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
  const std::string before = Stored("lim", "o1");

  api::RespShareData r;
  EXPECT_EQ(srv_.ShareData(morvex::Background(), ShareArg("lim"), &r), errs::ShareLimit);
  EXPECT_TRUE(sent_.rows.empty());
  EXPECT_EQ(Stored("lim", "o1"), before);

  clock_.Set("2024-03-06 00:00:01");
  api::RespShareData next;
  ASSERT_FALSE(srv_.ShareData(morvex::Background(), ShareArg("lim"), &next));
  EXPECT_EQ(next.Type, "ad");
  EXPECT_EQ(next.Times, 0);
  EXPECT_EQ(next.Ad, 0);  // the daily reset of the new day
  ASSERT_EQ(sent_.rows.size(), 1u);
  // The registration date in the request has not changed, but it is now yesterday's, so the player
  // stops being new.
  EXPECT_EQ(sent_.rows[0].at("isnew"), "0");
  players::PlayerData d = StoredData("lim", "o1");
  // Starting the new day is saved by ShareData itself: zero uses, stamped with the current time.
  EXPECT_EQ(d.FuncStatusMap.at("t"), (players::FuncStatus{0, Unix("2024-03-06 00:00:01")}));
}

// The entry for the client's address replaces action 4 with 16, which maps to neither a share nor
// an ad. The call still succeeds and writes its row, with an empty type and method 0.
TEST_F(ServerTest, PerAddressActionLeavesTypeAndMethodUnset) {
  AddFunc("ip", "t", R"({"allow_action_type":4,"platform":3,"ip_action":{"10.1.2.3":16}})");
  AddLimit("ip", kAdLimit);
  pb::ArgShare a = ShareArg("ip");
  a.set_client_ip("10.1.2.3");
  api::RespShareData r;
  ASSERT_FALSE(srv_.ShareData(morvex::Background(), a, &r));
  EXPECT_EQ(r.Type, "");
  EXPECT_EQ(r.Method, 0);
  EXPECT_EQ(r.Needreport, 1);
  ASSERT_EQ(sent_.rows.size(), 1u);
  StatRow want = AdRow();
  want["type"] = "";
  want["method"] = "0";
  for (const char* k : {"share_a_today", "ad_a_today", "fusc", "uselimit"}) want[k] = "0";
  want["level"] = "0";
  EXPECT_EQ(sent_.rows[0], want);
}

// With no action allowed, the call fails before the row is written and before needreport is set.
TEST_F(ServerTest, NoActionWritesNoRow) {
  AddFunc("none", "t", R"({"allow_action_type":0,"platform":3})");
  AddLimit("none", "{}");
  api::RespShareData r;
  EXPECT_EQ(srv_.ShareData(morvex::Background(), ShareArg("none"), &r), errs::NoAction);
  EXPECT_TRUE(sent_.rows.empty());
  EXPECT_EQ(r.Needreport, 0);
}

// The merchant has a limit but no function point, so the tag lookup fails. Callers compare the
// error with errs::UnknownFuncTag directly, hence the plain equality.
TEST_F(ServerTest, ShareDataRootCause) {
  AddLimit("tagless", "{}");
  api::RespShareData r;
  errors::Error err = srv_.ShareData(morvex::Background(), ShareArg("tagless"), &r);
  EXPECT_EQ(err, errs::UnknownFuncTag);  // bare, not the wrapped chain
}

// A player read that times out does not fail the request. ShareData answers from an empty record,
// but must not save it, as that would overwrite the real counters.
TEST_F(ServerTest, ShareDataWithTimedOutPlayerReadSavesNothing) {
  AddFunc("slow", "t", kAdFunc);
  AddLimit("slow", kAdLimit);
  // Last use yesterday: a read record would start the function's new day and be saved.
  AddPlayer("slow", "o1", PlayerDoc(Unix("2024-03-04 09:00:00")));
  const std::string before = Stored("slow", "o1");
  // Rules cached before the lock, so only the player read waits.
  ASSERT_FALSE(funcpoint::GetFunc("slow", "t", 2).second);
  // Platform 2 above and this merchant match ShareArg, so the request finds both rules in the
  // cache.
  ASSERT_FALSE(limit::GetLimit("slow").second);
  {
    testkit::TableLock lock("players");
    ASSERT_TRUE(lock.ok());
    api::RespShareData r;
    ASSERT_FALSE(srv_.ShareData(morvex::Background(), ShareArg("slow"), &r));
    EXPECT_EQ(r.Type, "ad");
    EXPECT_EQ(r.Ad, 0);  // an empty record
  }
  // Read after the block has ended, since the query would otherwise wait on the table lock held
  // there.
  EXPECT_EQ(Stored("slow", "o1"), before);
}

// Sends requests through a real client and server to check the wire conversion and the dispatch
// table, which direct calls to srv_ skip.
TEST_F(ServerTest, ShareDataOverRPC) {
  AddFunc("rpc", "t", kAdFunc);
  AddLimit("rpc", kAdLimit);
  AddPlayer("rpc", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
  // Set before the server is created so that it announces itself on the loopback interface.
  setenv("MORVEX_LOCAL_IPV4", "127.0.0.1", 1);
  // Shared by server and client in this process: the server registers here and the client finds
  // its address through it.
  auto registry = std::make_shared<morvex::testutil::StaticRegistry>();
  morvex::RegisterRegistry(registry);
  auto [rpc, err] = morvex::NewServer("share", {});
  ASSERT_FALSE(err);
  ASSERT_FALSE(RegisterRPC(*rpc, srv_));
  // Port 0 lets the system choose a free port, so parallel runs do not collide.
  ASSERT_FALSE(rpc->Start("tcp", "127.0.0.1:0"));
  {
    morvex::Client client;
    auto ctx = morvex::WithTimeout(morvex::Background(), 5s);
    pb::ShareData reply;
    ASSERT_FALSE(client.Call(ctx, "share.ShareData", ShareArg("rpc"), &reply));
    EXPECT_EQ(reply.type(), "ad");
    EXPECT_EQ(reply.method(), 4);
    EXPECT_EQ(reply.share_show_all(), 12);
    EXPECT_EQ(reply.uuid().size(), 32u);
    EXPECT_EQ(reply.needreport(), 1);
    EXPECT_EQ(reply.transmitargs(), "ta");

    pb::ArgShare missing = ShareArg("rpc");
    missing.clear_app_type();
    errors::Error e = client.Call(ctx, "share.ShareData", missing, &reply);
    ASSERT_TRUE(e);
    // Over the wire the error arrives as text, so it is compared by its message and not as an
    // error value.
    EXPECT_NE(e.Text().find(errs::MissParam.Text()), std::string::npos) << e.Text();

    pb::ArgLimit la;
    la.set_openid("o1");
    la.set_mch_id("rpc");
    la.set_app_type("app");
    pb::LimitInfo li;
    ASSERT_FALSE(client.Call(ctx, "share.GetLimit", la, &li));

    // Every operation has its entry in the dispatch table: an empty
    // request reaches the method, which refuses it or answers.
    pb::ReplyReport rr;
    EXPECT_EQ(client.Call(ctx, "share.Report", pb::ArgReport(), &rr).Text(),
              errs::MissParam.Text());
    pb::ResponseCommonStatus fr;
    EXPECT_EQ(client.Call(ctx, "share.Fission", pb::ArgFission(), &fr).Text(),
              errs::MissParam.Text());
    // These may answer or refuse an empty request, so the check is just that the dispatcher knew
    // the name.
    for (const char* m :
         {"ShareAwards", "FuncAwards", "UpdateFuncAwards", "DeleteFuncAwards", "FuncAwardsInfo"}) {
      awpb::ResponseAwards ar;
      errors::Error e = client.Call(ctx, std::string("share.") + m, awpb::ArgAward(), &ar);
      EXPECT_EQ(e.Text().find("can not find method"), std::string::npos) << m << ": " << e.Text();
    }
    pb::ShareData none;
    // The counterpart to the loop above: it proves that an unknown method does produce this text,
    // without which the loop could never fail.
    EXPECT_NE(client.Call(ctx, "share.Nothing", ShareArg("rpc"), &none)
                  .Text()
                  .find("can not find method"),
              std::string::npos);
    client.Close();
  }
  EXPECT_FALSE(rpc->Close());
  // The registry is global to the process, so it is removed before other tests run.
  morvex::RegisterRegistry(nullptr);
  // One row in total, from the one complete ShareData request. The refused request, GetLimit and
  // the empty requests add none.
  EXPECT_EQ(sent_.rows.size(), 1u);
}

// ---- GetLimit ----

constexpr const char* kShowLimit =
    R"({"client_daily_ad":10,"client_daily_ad_app":11,"vip_daily_ad":12,)"
    R"("mini_game_share_show_normal":20,"app_share_show_normal":21,)"
    R"("mini_game_share_show_limit":22,"app_share_show_limit":23,"fission_user_share_count":5})";

// Covers the choice of caps and the per-function list. Points "c", "m-d" and "e" each differ from
// "b" in one respect, namely no VIP limit, a mini game tag, or platform 4, and each is left out,
// which leaves "a" and "b".
TEST_F(ServerTest, GetLimit) {
  AddFunc("gl", "a", R"({"platform":3,"daily_limit":3,"daily_limit_vip":5})");
  AddFunc("gl", "b", R"({"platform":3,"daily_limit":2,"daily_limit_vip":4})");
  AddFunc("gl", "c", R"({"platform":3,"daily_limit":2})");
  AddFunc("gl", "m-d", R"({"platform":3,"daily_limit":2,"daily_limit_vip":4})");
  AddFunc("gl", "e", R"({"platform":4,"daily_limit":2,"daily_limit_vip":4})");
  AddLimit("gl", kShowLimit);
  // Player "o1" has fusc 5, equal to the configured fission count, so the "limit" caps apply; "o2"
  // below has 4 and gets the "normal" ones.
  AddPlayer("gl", "o1",
            R"({"up":"2024-03-05 09:00:00","t_stt":1,"t_stg":1,"t_stf":1,"t_ad":2,"t_app_ad":3,)"
            R"("d_award_s":4,"d_award_ad":5,"fusc":5,"fsm":{"a":{"v":2,"lt":)" +
                std::to_string(Unix("2024-03-05 08:00:00")) + R"(},"b":{"v":1,"lt":)" +
                std::to_string(Unix("2024-03-04 23:00:00")) + "}}}");
  AddPlayer("gl", "o2", R"({"up":"2024-03-05 09:00:00","fusc":4})");

  struct Case {
    const char* name;
    const char* openid;
    const char* app_type;
    int32_t vip;
    int32_t ad_show, share_show;
  } cases[] = {
      {"app and VIP: the VIP rule last", "o1", "app", 1, 12, 23},
      {"mini game, fission reached", "o1", "minigame", 0, 10, 22},
      {"app, fission not reached", "o2", "app", 0, 11, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ArgLimit a;
    a.set_openid(c.openid);
    a.set_mch_id("gl");
    a.set_app_type(c.app_type);
    a.set_platform(1);
    a.set_vipvalue(c.vip);
    pb::LimitInfo r;
    ASSERT_FALSE(srv_.GetLimit(morvex::Background(), a, &r));
    EXPECT_EQ(r.ad_show_limit(), c.ad_show);
    EXPECT_EQ(r.share_show_limit(), c.share_show);
    EXPECT_EQ(r.times(), 0);
    if (std::string(c.openid) == "o1") {
      EXPECT_EQ(r.shared(), 3);
      EXPECT_EQ(r.shared_award(), 4);
      EXPECT_EQ(r.ad(), 5);
      EXPECT_EQ(r.ad_award(), 5);
      EXPECT_EQ(r.fission_user_share_count(), 5);
      // The size stays 2 for the mini game case too, so "m-d" is not listed there either.
      ASSERT_EQ(r.fsc().size(), 2u);
      // Each item holds the daily limit, the VIP daily limit and today's uses, in that order. For
      // "a" that is 3, 5 and 2.
      EXPECT_EQ(std::vector<int32_t>(r.fsc().at("a").item().begin(), r.fsc().at("a").item().end()),
                (std::vector<int32_t>{3, 5, 2}));
      EXPECT_EQ(std::vector<int32_t>(r.fsc().at("b").item().begin(), r.fsc().at("b").item().end()),
                (std::vector<int32_t>{2, 4, 0}));  // last use yesterday
    }
  }
  EXPECT_EQ(Stored("gl", "o3"), "<none>");
}

// Walks through the failures in the order the method meets them: a missing app type, a merchant
// without a limit, then function points that cannot be read.
TEST_F(ServerTest, GetLimitErrors) {
  pb::ArgLimit a;
  a.set_openid("o1");
  a.set_mch_id("nolimit");
  pb::LimitInfo r;
  EXPECT_EQ(srv_.GetLimit(morvex::Background(), a, &r), errs::MissParam);
  a.set_app_type("app");
  EXPECT_EQ(srv_.GetLimit(morvex::Background(), a, &r), errs::System);

  // The merchant's points cannot be read in time.
  AddLimit("nofunc", "{}");
  // Loads the limit into the cache first, so that the call below gets past it and waits on the
  // func table alone.
  ASSERT_FALSE(limit::GetLimit("nofunc").second);
  a.set_mch_id("nofunc");
  // A short timeout keeps the wait on the locked table brief. The setting is global, so a long one
  // is put back right after the block.
  funcpoint::SetLoadOptions({.timeout = 300ms, .retry_min = 0ms, .retry_max = 0ms});
  log::CaptureForTest cap;
  errors::Error err;
  {
    testkit::TableLock lock("func");
    ASSERT_TRUE(lock.ok());
    err = srv_.GetLimit(morvex::Background(), a, &r);
  }
  funcpoint::SetLoadOptions({.timeout = 5s, .retry_min = 0ms, .retry_max = 0ms});
  EXPECT_TRUE(errors::Is(err, funcpoint::ErrFuncNotFound)) << err.Text();
  // The log line joins its parts without separators, which is why the method name runs straight
  // into the request dump. Exactly one such line is expected.
  EXPECT_EQ(CountLines(cap, "limit error:" + err.Text() + "[req] - GetLimitreq_id"), 1u);
}

// ---- Report ----

pb::ArgReport ReportArg(const std::string& mch, const std::string& type, int32_t result) {
  pb::ArgReport a;
  a.set_openid("o1");
  a.set_mch_id(mch);
  a.set_req_id("r2");
  a.set_app_id("7");
  a.set_channel_id("c1");
  a.set_platform(1);
  a.set_uuid("u1");
  a.set_gameid(5);
  a.set_roomid(6);
  a.set_region(440305);
  a.set_func("t");
  a.set_type(type);
  // Method 2 goes with shares, and any other type gets 4, including made-up types such as "level".
  a.set_method(type == "share" ? 2 : 4);
  a.set_result(result);
  a.set_material("image");
  a.set_materialid(9);
  a.set_wxid("wxr");
  a.set_domain("d.example");
  a.set_custom("cu");
  a.set_ad_platform("adp");
  a.set_source("buy-x");
  a.set_regdate("240305");
  a.set_devicecode("dev");
  a.set_forcetype("ft");
  a.set_forcemethod(3);
  a.set_app_type("app");
  return a;
}

// The "report" row of ReportArg for an accepted report with PlayerDoc.
StatRow ReportRow(const std::string& type, const std::string& method) {
  return StatRow{
      {"action", "report"},   {"uuid", "u1"},         {"userid", "o1"},
      {"isnew", "1"},         {"time", kNow},         {"level", "1"},
      {"bought", "1"},        {"appid", "7"},         {"channelid", "c1"},
      {"productid", "7"},     {"platformid", "11"},   {"source", "buy-x"},
      {"apptype", "app"},     {"region", "440305"},   {"gameid", "5"},
      {"roomid", "6"},        {"func", "t"},          {"devicecode", "dev"},
      {"forcetype", "ft"},    {"forcemethod", "3"},   {"type", type},
      {"result", "ok"},       {"method", method},     {"material", "image"},
      {"materialid", "9"},    {"wxid", "wxr"},        {"domain", "d.example"},
      {"custom", "cu"},       {"ad_platform", "adp"}, {"is_system_share", "0"},
      {"share_a_today", "4"}, {"ad_a_today", "7"},    {"fusc", "8"},
      {"func_prop", ""},      {"uselimit", "3"},
  };
}

// A rejected report still writes its row and its promotion data, but counts no use and requests no
// award. The reply carries a status and message that depend on the type and on whether the result
// is 0 or -1.
TEST_F(ServerTest, ReportRejections) {
  AddFunc("rej", "t", R"({"platform":3,"reject_msg":["try again"]})");
  AddLimit("rej", "{}");
  // This merchant would receive an award for an accepted report, so the empty award list below
  // really comes from the rejection.
  sent_.merchants["rej"].set_only_success(true);
  struct Case {
    const char* name;
    const char* type;
    int32_t result;
    const char* result_msg;
    int32_t status;
    const char* msg;
    const char* row_result;
  } cases[] = {
      {"no ad", "ad", 0, "", 3000002, "no ad", "reject"},
      {"closed ad", "ad", -1, "user closed", 3000006, "close ad", "user closed"},
      {"failed share", "share", -1, "ok", 3000003, "try again", "reject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one merchant and player, so the record is put back to 2 uses before each.
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
    AddPlayer("rej", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
    sent_.rows.clear();
    sent_.promotions.clear();
    pb::ArgReport a = ReportArg("rej", c.type, c.result);
    a.set_result_msg(c.result_msg);
    pb::ReplyReport r;
    ASSERT_FALSE(srv_.Report(morvex::Background(), a, &r));
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.msg(), c.msg);
    EXPECT_EQ(r.times(), 0);
    EXPECT_TRUE(sent_.awards.empty());
    players::PlayerData d = StoredData("rej", "o1");
    EXPECT_EQ(d.FuncStatusMap.at("t").Val, 2);  // no use counted
    ASSERT_EQ(sent_.rows.size(), 1u);
    EXPECT_EQ(sent_.rows[0].at("result"), c.row_result);
    // The row repeats the 0 of the reply, although 2 uses remain stored.
    EXPECT_EQ(sent_.rows[0].at("uselimit"), "0");
    ASSERT_EQ(sent_.promotions.size(), 1u);  // promotion keys even on rejection
    EXPECT_EQ(sent_.promotions[0].second.size(), 3u);
  }
}

// With is_award set, a daily cap that has been reached refuses the report before anything is saved
// or sent. Reaching the cap is enough: 4 awarded shares against a cap of 4 are refused, while a
// cap of 5 lets the report through even though 6 shares were made today. A cap of 0 means no cap.
TEST_F(ServerTest, ReportAwardCapsGiveFuncLimit) {
  struct Case {
    const char* name;
    const char* app_type;
    const char* type;
    const char* limit;
    bool capped;
  } cases[] = {
      {"mini game shares", "minigame", "share", R"({"mini_game_share_show_normal":4})", true},
      {"mini game ads", "minigame", "ad", R"({"daily_ad":7})", true},
      {"app ads count app ads", "app", "ad", R"({"daily_ad_app":6})", true},
      {"app shares", "app", "share", R"({"app_share_show_normal":4})", true},
      {"cap above today's count", "app", "share", R"({"app_share_show_normal":5})", false},
      {"cap 0 does not apply", "minigame", "ad", R"({"daily_ad":0})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mch = "cap" + std::to_string(n++);
    const std::string tag = std::string(c.app_type) == "minigame" ? "m-t" : "t";
    AddFunc(mch, tag, R"({"platform":3,"is_award":true})");
    AddLimit(mch, c.limit);
    AddPlayer(mch, "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
    const std::string before = Stored(mch, "o1");
    sent_.rows.clear();
    pb::ArgReport a = ReportArg(mch, c.type, 1);
    a.set_app_type(c.app_type);
    pb::ReplyReport r;
    errors::Error err = srv_.Report(morvex::Background(), a, &r);
    if (c.capped) {
      EXPECT_EQ(err, errs::FuncLimit);
      EXPECT_EQ(Stored(mch, "o1"), before);
      EXPECT_TRUE(sent_.rows.empty());
    } else {
      EXPECT_FALSE(err);
      // These merchants are not in sent_.merchants, so their lookup fails and no row can be
      // checked. The stored use count shows the acceptance instead, because it is saved before the
      // lookup.
      EXPECT_EQ(StoredData(mch, "o1").FuncStatusMap.at("t").Val, 3);
    }
  }
}

// Sends the same accepted ad report twice, changing just the merchant's only_success flag. The
// use, the saved record, the row and the promotion data are the same both times; the award
// request, its message and its props appear only when the flag is set.
TEST_F(ServerTest, ReportAwardOnlyForOnlySuccessMerchants) {
  AddFunc("aw", "t", R"({"platform":3})");
  AddLimit("aw", kAdLimit);
  sent_.award_resp =
      api::ResponseCommon{.Code = 0, .Msg = "granted", .Prop = R"({"15":100,"3":2})"};
  for (bool only_success : {true, false}) {
    SCOPED_TRACE(only_success);
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
    AddPlayer("aw", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
    sent_.rows.clear();
    sent_.awards.clear();
    sent_.promotions.clear();
    sent_.merchants["aw"].set_only_success(only_success);

    pb::ReplyReport r;
    ASSERT_FALSE(srv_.Report(morvex::Background(), ReportArg("aw", "ad", 1), &r));
    EXPECT_EQ(r.times(), 3);
    EXPECT_EQ(r.ad(), 12);  // the watched app ad counted
    EXPECT_EQ(r.ad_show_limit(), 0);
    // The player's fusc of 8 meets the target of 8 in kAdLimit, so the app cap for a reached
    // target applies.
    EXPECT_EQ(r.share_show_limit(), 12);
    StatRow want = ReportRow("ad", "4");
    if (only_success) {
      ASSERT_EQ(sent_.awards.size(), 1u);
      const api::RequestAward& q = sent_.awards[0];
      EXPECT_EQ(q.OpenID, "o1");
      // The award request carries the count after this use, 2+1, and not the stored 2.
      EXPECT_EQ(q.Times, 3);
      EXPECT_EQ(q.UUID, "u1");
      EXPECT_EQ(q.MchID, "aw");
      EXPECT_EQ(q.Func, "t");
      EXPECT_EQ(q.ShareType, "ad");
      EXPECT_EQ(q.ShareMsg, "ok");
      EXPECT_EQ(q.TS, Unix(kNow));
      EXPECT_EQ(q.GameID, 5);
      EXPECT_EQ(r.msg(), "granted");
      EXPECT_EQ((std::map<std::string, int64_t>(r.prop().begin(), r.prop().end())),
                (std::map<std::string, int64_t>{{"15", 100}, {"3", 2}}));
      want["func_prop"] = "3";  // the smallest prop id
    } else {
      EXPECT_TRUE(sent_.awards.empty());
      // Without an award request the message stays at its default.
      EXPECT_EQ(r.msg(), "ok");
      EXPECT_TRUE(r.prop().empty());
    }
    EXPECT_EQ(r.status(), 0);
    ASSERT_EQ(sent_.rows.size(), 1u);
    EXPECT_EQ(sent_.rows[0], want);
    ASSERT_EQ(sent_.promotions.size(), 1u);
    EXPECT_EQ(sent_.promotions[0].first, "o1");
    EXPECT_EQ(sent_.promotions[0].second,
              (StatRow{{"id", "o1"}, {"@+ad", "1"}, {"ad_today", "13"}}));
  }
}

// The award service returns its props as JSON text that may be unusable. A value that is not a
// number drops its own entry and keeps the others, so ids 9 and 12 survive; JSON that breaks off
// yields nothing, even though its first entry was complete. The report succeeds in each case.
TEST_F(ServerTest, ReportPropsReadPartially) {
  AddFunc("pp", "t", R"({"platform":3})");
  AddLimit("pp", "{}");
  sent_.merchants["pp"].set_only_success(true);
  struct Case {
    const char* prop;
    std::map<std::string, int64_t> want;
    const char* func_prop;
  } cases[] = {
      {"null", {}, ""},
      {R"({"9":1,"10":"x","12":2})", {{"9", 1}, {"12", 2}}, "9"},
      {R"({"9":1,)", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prop);
    sent_.rows.clear();
    sent_.award_resp = api::ResponseCommon{.Code = 0, .Msg = "ok", .Prop = c.prop};
    pb::ReplyReport r;
    ASSERT_FALSE(srv_.Report(morvex::Background(), ReportArg("pp", "other", 1), &r));
    EXPECT_EQ((std::map<std::string, int64_t>(r.prop().begin(), r.prop().end())), c.want);
    ASSERT_EQ(sent_.rows.size(), 1u);
    EXPECT_EQ(sent_.rows[0].at("func_prop"), c.func_prop);
  }
}

// A type that is neither a share nor an ad raises the use count of the function, 2 to 3, but
// leaves the share and ad counters alone, so the promotion data holds nothing but the id.
TEST_F(ServerTest, ReportOfAnotherTypeCountsAUse) {
  AddFunc("oth", "t", R"({"platform":3})");
  AddLimit("oth", "{}");
  AddPlayer("oth", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
  // Indexing the map inserts a default entry, so the lookup succeeds with only_success off.
  // Without this line it would fail, and no promotion data would go out.
  sent_.merchants["oth"];
  pb::ReplyReport r;
  ASSERT_FALSE(srv_.Report(morvex::Background(), ReportArg("oth", "level", 1), &r));
  EXPECT_EQ(r.times(), 3);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.msg(), "ok");
  players::PlayerData d = StoredData("oth", "o1");
  EXPECT_EQ(d.FuncStatusMap.at("t"), (players::FuncStatus{3, Unix(kNow)}));
  EXPECT_EQ(d.TodayAppAD, 6);
  EXPECT_EQ(d.TodayShareToGroup, 2);
  ASSERT_EQ(sent_.promotions.size(), 1u);
  EXPECT_EQ(sent_.promotions[0].second, (StatRow{{"id", "o1"}}));
}

// The player already has 2 uses against a limit of 2. The error must leave the stored record as it
// was, with the ad from this report uncounted, and nothing may be sent.
TEST_F(ServerTest, ReportShareLimitAfterTheInMemoryApply) {
  AddFunc("rl", "t", R"({"platform":3,"daily_limit":2})");
  AddLimit("rl", "{}");
  AddPlayer("rl", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
  const std::string before = Stored("rl", "o1");
  sent_.merchants["rl"];
  pb::ReplyReport r;
  EXPECT_EQ(srv_.Report(morvex::Background(), ReportArg("rl", "ad", 1), &r), errs::ShareLimit);
  EXPECT_EQ(Stored("rl", "o1"), before);
  EXPECT_TRUE(sent_.rows.empty());
  EXPECT_TRUE(sent_.promotions.empty());
}

// The merchant is left out of sent_.merchants on purpose. By then the use has been saved, so the
// player still gets a normal reply with 3 uses, but the award, the promotion data and the row,
// which come after the lookup, are skipped.
TEST_F(ServerTest, ReportMerchantLookupFailure) {
  AddFunc("lk", "t", R"({"platform":3})");
  AddLimit("lk", "{}");
  AddPlayer("lk", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
  pb::ReplyReport r;
  ASSERT_FALSE(srv_.Report(morvex::Background(), ReportArg("lk", "ad", 1), &r));
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.msg(), "ok");
  EXPECT_EQ(r.times(), 3);
  EXPECT_EQ(StoredData("lk", "o1").FuncStatusMap.at("t").Val, 3);  // saved before the lookup
  EXPECT_TRUE(sent_.awards.empty());
  EXPECT_TRUE(sent_.promotions.empty());
  EXPECT_TRUE(sent_.rows.empty());
}

TEST_F(ServerTest, ReportMissingParameter) {
  pb::ArgReport a = ReportArg("x", "ad", 1);
  a.clear_openid();
  pb::ReplyReport r;
  EXPECT_EQ(srv_.Report(morvex::Background(), a, &r), errs::MissParam);
  // The message is filled in before the parameters are checked, so it reads "ok" even though the
  // call returns an error. Callers have to look at the error first.
  EXPECT_EQ(r.msg(), "ok");
}

// If the player cannot be read, the report is counted on an empty record, so the reply shows 1 use
// where the stored record would give 3. That record must not be saved, and no award may be granted
// on it, although this merchant has only_success set. The row and the promotion data still go out.
TEST_F(ServerTest, ReportWithTimedOutPlayerReadIsNotSavedNorAwarded) {
  AddFunc("rs", "t", R"({"platform":3})");
  AddLimit("rs", "{}");
  AddPlayer("rs", "o1", PlayerDoc(Unix("2024-03-05 09:00:00")));
  const std::string before = Stored("rs", "o1");
  sent_.merchants["rs"].set_only_success(true);
  // Platform 1 matches ReportArg. With both rules cached, the player read is the one query that
  // waits on the lock.
  ASSERT_FALSE(funcpoint::GetFunc("rs", "t", 1).second);
  ASSERT_FALSE(limit::GetLimit("rs").second);
  log::CaptureForTest cap;
  {
    testkit::TableLock lock("players");
    ASSERT_TRUE(lock.ok());
    pb::ReplyReport r;
    ASSERT_FALSE(srv_.Report(morvex::Background(), ReportArg("rs", "ad", 1), &r));
    EXPECT_EQ(r.times(), 1);  // counted on the empty record
    EXPECT_EQ(r.msg(), "ok");
  }
  EXPECT_EQ(Stored("rs", "o1"), before);
  EXPECT_TRUE(sent_.awards.empty());
  EXPECT_EQ(CountLines(cap, "save player data failed"), 1u);
  EXPECT_EQ(CountLines(cap, "no award granted"), 1u);
  EXPECT_EQ(sent_.rows.size(), 1u);
  EXPECT_EQ(sent_.promotions.size(), 1u);
}

// ---- Fission ----

pb::ArgFission FissionArg(const std::string& userid, const std::string& fromuserid) {
  pb::ArgFission a;
  a.set_openid("o1");
  a.set_mch_id("fi");
  a.set_req_id("r3");
  a.set_userid(userid);
  a.set_fromuserid(fromuserid);
  a.set_userprop("0");
  a.set_source("s");
  a.set_appid("7");
  a.set_platformid(1);
  a.set_material("image");
  a.set_fromappid("12");
  a.set_fromchannelid("fc");
  return a;
}

// The row for FissionArg. Fields without a value are written either as "0" or as an empty string,
// depending on the field, so the full list is spelled out. The inviter's app id 12 is kept, while
// its product id is lowered to the odd number 11.
StatRow FissionRow(const std::string& userid, const std::string& fromuserid) {
  return StatRow{
      {"action", "relation"},
      {"level", "1"},
      {"type", "share"},
      {"result", "ok"},
      {"userid", userid},
      {"openid", ""},
      {"userprop", "0"},
      {"source", "s"},
      {"gcount", "0"},
      {"vipvalue", "0"},
      {"fromuserid", fromuserid},
      {"fromopenid", "0"},
      {"fromuserprop", "0"},
      {"from_source", "0"},
      {"fromgcount", ""},
      {"from_vipvalue", ""},
      {"isnew", "1"},
      {"time", kNow},
      {"bought", "0"},
      {"appid", "7"},
      {"channelid", ""},
      {"share_appid", "12"},
      {"share_channelid", "fc"},
      {"share_productid", "11"},
      {"productid", "0"},
      {"platformid", "11"},
      {"apptype", ""},
      {"region", ""},
      {"share_gameid", ""},
      {"share_roomid", ""},
      {"share_time", ""},
      {"func", ""},
      {"devicecode", ""},
      {"material", "image"},
      {"materialid", ""},
      {"unionid", ""},
      {"fromunionid", ""},
      {"uselimit", "0"},
      {"method", "0"},
  };
}

// A fission adds one to the inviter's total, 3 to 4, and to today's count, 1 to 2, and sets the
// share count back from 6 to 0. Inviting oneself is logged but still counted.
TEST_F(ServerTest, FissionCountsOnTheInviter) {
  AddPlayer("fi", "42", R"({"up":"2024-03-05 09:00:00","fu":3,"t_fu":1,"fusc":6})");
  log::CaptureForTest cap;
  pb::ResponseCommonStatus r;
  pb::ArgFission a = FissionArg("42", "42");
  // A userprop other than "0" means the user existed before, so the relation event is a click and
  // not a registration, and isnew is "0".
  a.set_userprop("2");
  ASSERT_FALSE(srv_.Fission(morvex::Background(), a, &r));
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.msg(), "ok");
  EXPECT_EQ(CountLines(cap, "fromuserid is same as userid"), 1u);
  ASSERT_EQ(sent_.relations.size(), 1u);
  EXPECT_EQ(sent_.relations[0],
            std::make_tuple(uint64_t{42}, uint64_t{42}, std::string("wechat_card_click")));
  players::PlayerData d = StoredData("fi", "42");
  EXPECT_EQ(d.FissionUsers, 4);
  EXPECT_EQ(d.TodayFissionUsers, 2);
  EXPECT_EQ(d.FissionUserShareCount, 0);
  EXPECT_EQ(d.LastFissionTime.String(), kNow);
  StatRow want = FissionRow("42", "42");
  want["userprop"] = "2";
  want["isnew"] = "0";
  ASSERT_EQ(sent_.rows.size(), 1u);
  EXPECT_EQ(sent_.rows[0], want);

  // A new inviter gets a record.
  sent_.rows.clear();
  ASSERT_FALSE(srv_.Fission(morvex::Background(), FissionArg("5", "77"), &r));
  // The relations of the first call are still in the list, so the newest entry is the one to
  // check.
  EXPECT_EQ(std::get<2>(sent_.relations.back()), "register_wechat_card");
  EXPECT_EQ(StoredData("fi", "77").FissionUsers, 1);
  ASSERT_EQ(sent_.rows.size(), 1u);
  EXPECT_EQ(sent_.rows[0], FissionRow("5", "77"));
}

// An inviter id of "0", "x" or nothing cannot be credited, so no relation is sent and no record is
// created, and the reply message stays empty instead of "ok". The statistic row is written all the
// same.
TEST_F(ServerTest, FissionWithoutNumericIdsStillWritesTheRow) {
  for (const char* from : {"0", "x", ""}) {
    SCOPED_TRACE(from);
    sent_.rows.clear();
    pb::ResponseCommonStatus r;
    ASSERT_FALSE(srv_.Fission(morvex::Background(), FissionArg("5", from), &r));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.msg(), "");
    ASSERT_EQ(sent_.rows.size(), 1u);
    // An empty inviter id is written as "0", while "x" goes into the row unchanged.
    EXPECT_EQ(sent_.rows[0], FissionRow("5", *from ? from : "0"));
  }
  EXPECT_TRUE(sent_.relations.empty());
  EXPECT_EQ(Stored("fi", "0"), "<none>");

  pb::ResponseCommonStatus r;
  pb::ArgFission a = FissionArg("5", "6");
  a.clear_mch_id();
  sent_.rows.clear();
  EXPECT_EQ(srv_.Fission(morvex::Background(), a, &r), errs::MissParam);
  EXPECT_TRUE(sent_.rows.empty());
}

// The inviter's app id goes out as given, and the product id is the same number lowered by one if
// it is even: 12 gives 11 and 13 stays 13. An empty id counts as 0, which is even, and so gives
// -1. The material "friend" ignores the inviter's ids and uses fixed ones.
TEST_F(ServerTest, FissionShareIds) {
  struct Case {
    const char* name;
    const char* material;
    const char* fromappid;
    const char *appid, *channelid, *productid;
  } cases[] = {
      {"friend share: fixed ids", "friend", "12", "1002", "818", "1001"},
      {"even app id lowered", "image", "12", "12", "fc", "11"},
      {"odd app id kept", "image", "13", "13", "fc", "13"},
      {"empty app id", "image", "", "0", "fc", "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.rows.clear();
    // Inviter "0" skips the player record, so these cases test the ids alone.
    pb::ArgFission a = FissionArg("5", "0");
    a.set_material(c.material);
    a.set_fromappid(c.fromappid);
    pb::ResponseCommonStatus r;
    ASSERT_FALSE(srv_.Fission(morvex::Background(), a, &r));
    StatRow want = FissionRow("5", "0");
    want["material"] = c.material;
    want["share_appid"] = c.appid;
    want["share_channelid"] = c.channelid;
    want["share_productid"] = c.productid;
    ASSERT_EQ(sent_.rows.size(), 1u);
    EXPECT_EQ(sent_.rows[0], want);
  }
}

// Unlike ShareData and Report, Fission returns an error when the player cannot be read. The record
// stays untouched, but the relation has already been sent.
TEST_F(ServerTest, FissionInviterReadFailureIsNotSaved) {
  AddPlayer("fi", "42", R"({"up":"2024-03-05 09:00:00","fu":3})");
  const std::string before = Stored("fi", "42");
  errors::Error err;
  {
    testkit::TableLock lock("players");
    ASSERT_TRUE(lock.ok());
    pb::ResponseCommonStatus r;
    err = srv_.Fission(morvex::Background(), FissionArg("5", "42"), &r);
    EXPECT_EQ(r.msg(), "");
  }
  EXPECT_EQ(err, players::errPlayerNotRead);
  EXPECT_EQ(Stored("fi", "42"), before);
  EXPECT_EQ(sent_.relations.size(), 1u);
  EXPECT_EQ(sent_.rows.size(), 1u);  // the row still goes out
}

}  // namespace
}  // namespace sharesrv::share
