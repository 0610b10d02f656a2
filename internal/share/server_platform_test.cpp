// The operations through the process clients: statistics rows at the
// platform stand-in and on the Kafka mock cluster, promotion data, friend
// relations and the merchant lookup, all found through the Nacos stand-in.

#include <gtest/gtest.h>

#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "internal/merchant/merchant.h"
#include "internal/share/clients/clients.h"
#include "internal/share/clients/outbound.h"
#include "internal/share/clients/test_config.h"
#include "internal/share/server.h"
#include "libs/utils/rand.h"
#include "pkg/db/db.h"
#include "pkg/json/value.h"
#include "testing/harness/wait.h"
#include "testing/kafkamock/kafkamock.h"
#include "testing/platform/platform.h"
#include "testing/platform/registry_env.h"
#include "testing/redisd/redisd.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;

StatRow KafkaRow(const std::string& value) {
  auto [doc, err] = json::Parse(value);
  EXPECT_FALSE(err) << err.Text();
  StatRow out;
  for (const auto& m : doc.members) out[m.key] = m.value.text;
  return out;
}

class ServerPlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaEngine("share_platform"), ""); }
  static void TearDownTestSuite() { db::Close(); }

  void SetUp() override {
    ASSERT_TRUE(testkit::RedisServer::Shared().ok()) << testkit::RedisServer::Shared().error();
    ASSERT_FALSE(env.Start());
    if (testkit::kKafkaUsable) {
      ASSERT_TRUE(kafka.ok());
      ASSERT_TRUE(kafka.CreateTopic("stats", 1));
    }
    // The name must equal the mch_id "pm" that the requests and the rule rows carry.
    mch.Put([] {
      pb::MchInfo m;
      m.set_name("pm");
      return m;
    }());
    for (testkit::ServiceStandIn* s :
         std::initializer_list<testkit::ServiceStandIn*>{&zarn, &rel, &mch}) {
      ASSERT_FALSE(s->Start());
      ASSERT_TRUE(env.WaitListed(s->Name(), 1));
    }
    testcfg::Sections s;
    s.redis = testcfg::Redis(testkit::RedisServer::Shared().Addr(),
                             testkit::RedisServer::Shared().password());
    s.award_redis = s.redis;
    s.quelt = std::make_shared<config::EntityQuelt>(config::EntityQuelt{"", "wxapp"});
    if (testkit::kKafkaUsable) {
      s.kafka =
          std::make_shared<config::EntityKafka>(config::EntityKafka{{kafka.Bootstraps()}, "stats"});
    }
    ASSERT_FALSE(testcfg::Load(s));
    ASSERT_FALSE(InitClients({.kafka_message_timeout = 2s}));
    merchant::Init();
    // The rows need the merchant's record: its first lookup finds and dials
    // the service, which a loaded sanitizer run may not do within 200 ms.
    merchant::SetLookupTimeoutForTest(10s);
    // A process-wide switch: it sends the relation that Fission records to the service `rel`
    // stands in for.
    relationType = RelationSDK::Quelt;
    // Every draw gives 0, so no outcome below depends on chance.
    libs::utils::SetDrawForTest([](int64_t) { return int64_t{0}; });

    // Rows of an earlier test would change the counters and rules. The stores are dropped after
    // the deletes and before the new rows go in, so that nothing they still hold outlives its row.
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM players").second);
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM func").second);
    ASSERT_FALSE(db::Engine()->Exec("DELETE FROM `limit`").second);
    funcpoint::DropAll();
    limit::DropAll();
    ASSERT_FALSE(db::Engine()
                     ->Exec("INSERT INTO func (`mch_id`,`tag`,`conf`) VALUES "
                            "('pm','t','{\"allow_action_type\":4,\"platform\":3}')")
                     .second);
    // Channel c1 lists app 7, the same pair the share and report requests send as channel_id and
    // app_id.
    ASSERT_FALSE(db::Engine()
                     ->Exec("INSERT INTO `limit` (`mch_id`,`conf`) VALUES "
                            "('pm','{\"ad_channel_appid\":{\"c1\":[\"7\"]}}')")
                     .second);
  }
  void TearDown() override {
    libs::utils::SetDrawForTest(nullptr);
    merchant::ResetForTest();
    ResetClientsForTest();
    config::ResetForTest();
  }

  testkit::PinnedLocalClock clock{"2024-03-05 10:00:00"};
  testkit::NacosEnv env;
  testkit::MockKafka kafka;
  testkit::ZarnStandIn zarn;
  testkit::RelationStandIn rel;
  testkit::MerchantStandIn mch;
  // Constructed with the fixture, before SetUp calls InitClients. That works because
  // DefaultOutbound only stores function addresses; the clients must exist by the first call.
  Server srv;  // the process clients
};

TEST_F(ServerPlatformTest, RowsPromotionAndRelationReachThePlatform) {
  pb::ArgShare share;
  share.set_openid("1234");
  share.set_mch_id("pm");
  share.set_app_type("app");
  share.set_func("t");
  share.set_app_id("7");
  share.set_channel_id("c1");
  share.set_platform(1);
  api::RespShareData data;
  ASSERT_FALSE(srv.ShareData(morvex::Background(), share, &data));
  ASSERT_EQ(data.Type, "ad");

  pb::ArgReport report;
  report.set_openid("1234");
  report.set_mch_id("pm");
  report.set_app_type("app");
  report.set_func("t");
  report.set_app_id("7");
  report.set_channel_id("c1");
  report.set_platform(1);
  report.set_type("ad");
  report.set_method(4);
  report.set_result(1);
  pb::ReplyReport rr;
  ASSERT_FALSE(srv.Report(morvex::Background(), report, &rr));
  // The players table was emptied, so this is the player's first counted ad.
  EXPECT_EQ(rr.times(), 1);

  pb::ArgFission fission;
  fission.set_openid("1234");
  fission.set_mch_id("pm");
  fission.set_userid("55");
  fission.set_fromuserid("1234");
  pb::ResponseCommonStatus fr;
  ASSERT_FALSE(srv.Fission(morvex::Background(), fission, &fr));
  EXPECT_EQ(fr.msg(), "ok");

  // The sends finish after the calls return, hence the polling. ShareData, Report and Fission each
  // give one row, three in all.
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Rows().size() == 3; }));
  std::map<std::string, StatRow> at_zarn;
  for (const auto& r : zarn.Rows()) {
    EXPECT_EQ(r.Table, "share");
    // Keyed by action, so the order of arrival does not matter.
    at_zarn[r.Data.at("action")] = r.Data;
  }
  // The sizes pin the number of keys in each kind of row: adding or dropping a statistics field
  // means changing them here.
  EXPECT_EQ(at_zarn.at("getdata").size(), 27u);
  EXPECT_EQ(at_zarn.at("report").size(), 35u);
  EXPECT_EQ(at_zarn.at("relation").size(), 39u);
  EXPECT_EQ(at_zarn.at("report").at("uselimit"), "1");

  if (testkit::kKafkaUsable) {  // no Kafka client under ThreadSanitizer
    auto stored = kafka.ReadAll("stats", 1, 3);
    ASSERT_EQ(stored.size(), 3u);
    std::map<std::string, StatRow> at_kafka;
    for (const auto& m : stored) {
      StatRow row = KafkaRow(m.value);
      at_kafka[row.at("action")] = row;
    }
    // Compares every key and value, so both destinations must receive identical rows.
    EXPECT_EQ(at_kafka, at_zarn);
  }

  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Promotions().size() == 1; }));
  EXPECT_EQ(zarn.Promotions()[0].UserID, 1234u);
  EXPECT_EQ(zarn.Promotions()[0].Data, (StatRow{{"id", "1234"}, {"@+ad", "1"}, {"ad_today", "2"}}));
  ASSERT_TRUE(testkit::WaitUntil([&] { return rel.Friends().size() == 1; }));
  // The uid sent is the fission's userid, 55, the player who joined, not the inviter 1234.
  EXPECT_EQ(rel.Friends()[0].arg.uid(), 55u);
  // Several operations ran for pm, yet one lookup is expected: later ones must use the record
  // already fetched.
  EXPECT_EQ(mch.Lookups(), std::vector<std::string>{"pm"});
}

}  // namespace
}  // namespace sharesrv::share
