#include "internal/share/clients/clients.h"

#include <gtest/gtest.h>

#include "internal/share/clients/test_config.h"
#include "morvex/client.h"
#include "morvex/registry.h"
#include "pkg/kafka/kafka.h"
#include "pkg/log/testing.h"
#include "pkg/redis/redis.h"
#include "testing/harness/process.h"
#include "testing/harness/wait.h"
#include "testing/kafkamock/kafkamock.h"
#include "testing/nacos/nacos.h"
#include "testing/platform/platform.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;

// All three fragments must stand in the same log line, so a matching message at another level, or
// without the wanted field, does not count.
bool Logged(const log::CaptureForTest& cap, std::string_view level, std::string_view msg,
            std::string_view more) {
  for (const auto& l : cap.Lines()) {
    if (l.find("\"lv\":\"" + std::string(level) + "\"") != std::string::npos &&
        l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos &&
        l.find(more) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Gives each test two Redis sections that point at the same shared server. The other sections stay
// unset until a test fills them, and nothing takes effect before testcfg::Load.
class StartupJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVEX_LOCAL_IPV4", "127.0.0.1", 1);
    ASSERT_TRUE(testkit::RedisServer::Shared().ok()) << testkit::RedisServer::Shared().error();
    sections.redis = Live();
    sections.award_redis = Live();
  }
  void TearDown() override {
    ResetClientsForTest();
    morvex::RegisterRegistry(nullptr);
    config::ResetForTest();
  }
  static std::shared_ptr<config::EntityRedis> Live() {
    return testcfg::Redis(testkit::RedisServer::Shared().Addr(),
                          testkit::RedisServer::Shared().password());
  }
  // An address on a port just reported as free, so that the connection attempt fails.
  static std::shared_ptr<config::EntityRedis> Unreachable() {
    return testcfg::Redis("127.0.0.1:" + std::to_string(testkit::FreePort()), "pw");
  }
  testcfg::Sections sections;
};

TEST_F(StartupJobs, MakeEveryClientAndInstallTheRegistry) {
  testkit::MockKafka kafka;
  if (testkit::kKafkaUsable) {
    ASSERT_TRUE(kafka.ok());
    ASSERT_TRUE(kafka.CreateTopic("stats", 2));
    sections.kafka =
        std::make_shared<config::EntityKafka>(config::EntityKafka{{kafka.Bootstraps()}, "stats"});
  }
  sections.quelt = std::make_shared<config::EntityQuelt>(config::EntityQuelt{"rel", "wxapp"});
  testkit::NacosStandIn nacos;
  // An Error reads as true when it holds an error, so ASSERT_FALSE on a call means that it
  // succeeded.
  ASSERT_FALSE(nacos.Start());
  sections.nacos =
      std::make_shared<config::EntityNacos>(config::EntityNacos{"", "127.0.0.1", nacos.port()});
  ASSERT_FALSE(testcfg::Load(sections));

  ASSERT_FALSE(InitClients());
  // The reference stays valid through the rest of the test and also shows the state after
  // StopClients.
  const ServiceClients& c = Clients();
  EXPECT_EQ(c.relationSrv, "rel");
  EXPECT_EQ(c.RPCAddFriend, "rel.AddFriend");
  EXPECT_EQ(c.appID, "wxapp");
  ASSERT_TRUE(c.rdsClientShare && c.rdsClientAward && c.morvexClient);
  EXPECT_FALSE(c.rdsClientAward->Ping());
  if (testkit::kKafkaUsable) {
    ASSERT_TRUE(c.producer);
    EXPECT_EQ(c.topic, "stats");
    auto [where, serr] = c.producer->Send("stats", std::nullopt, "{}");
    EXPECT_FALSE(serr) << serr.Text();
  }

  // The RPC client made before the registry finds services through it.
  ASSERT_FALSE(InitRegistry());
  testkit::ZarnStandIn zarn;
  ASSERT_FALSE(zarn.Start());
  // The call below finds its target through the registry, so the instance has to be listed first.
  ASSERT_TRUE(testkit::WaitUntil([&] { return nacos.Instances("zarn").size() == 1; }));
  plinto::RPCBody<plinto::protocol::ArgSLS> row;
  row.msg.Table = "share";
  plinto::RPCBody<plinto::protocol::ReplyCommon> reply;
  EXPECT_FALSE(c.morvexClient->Call(morvex::WithTimeout(morvex::Background(), 15s),
                                    "zarn.InsertSLS", row, &reply));
  // No waiting is needed: Call returned with the reply, so the row has already arrived.
  EXPECT_EQ(zarn.Rows().size(), 1u);
  zarn.Stop();
  morvex::CurrentRegistry()->Stop();

  StopClients();
  EXPECT_EQ(c.rdsClientShare->Ping(), redis::ErrClosed);
  // StopClients closes the share client alone; the award client still answers, although both talk
  // to the same server.
  EXPECT_FALSE(c.rdsClientAward->Ping());
}

TEST_F(StartupJobs, RedisThatCannotBeReachedEndsStartUp) {
  struct Case {
    const char* name;
    std::shared_ptr<config::EntityRedis> redis, award;
  };
  // The first and third cases fail at the second Redis, after the share client was opened; the
  // second case fails at once.
  const Case cases[] = {
      {"award_redis unreachable while redis works", Live(), Unreachable()},
      {"redis unreachable", Unreachable(), Live()},
      {"award_redis missing", Live(), nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sections.redis = tc.redis;
    sections.award_redis = tc.award;
    ASSERT_FALSE(testcfg::Load(sections));
    log::CaptureForTest cap;
    auto err = InitClients();
    EXPECT_TRUE(err);
    EXPECT_TRUE(Logged(cap, "info", "init redis failed", "\"error\":"))
        << ::testing::PrintToString(cap.Lines());
    // Even where the share Redis worked, the half-made set was never published. The next round can
    // therefore start without a reset.
    EXPECT_FALSE(Clients().rdsClientShare);
    EXPECT_FALSE(Clients().morvexClient);
  }
}

TEST_F(StartupJobs, BrokerThatCannotBeReachedLeavesNoProducer) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  sections.kafka = std::make_shared<config::EntityKafka>(
      config::EntityKafka{{"127.0.0.1:" + std::to_string(testkit::FreePort())}, "stats"});
  ASSERT_FALSE(testcfg::Load(sections));
  log::CaptureForTest cap;
  // A short wait for the brokers keeps the test from sitting through the producer's default of 5
  // s.
  ASSERT_FALSE(InitClients({.kafka_metadata_timeout = 300ms}));
  EXPECT_TRUE(Logged(cap, "error", "init kafka producer failed", "\"error\":"));
  EXPECT_FALSE(Clients().producer);
  // The topic is configured as "stats" but is taken over with a working producer only.
  EXPECT_EQ(Clients().topic, "");
  EXPECT_TRUE(Clients().morvexClient);
}

TEST_F(StartupJobs, RelationSettings) {
  struct Case {
    const char* name;
    std::shared_ptr<config::EntityQuelt> quelt;
    const char* srv;
    const char* app;
  };
  // An empty name and a missing section both keep the default service name; they differ in the
  // application id, "a1" against empty.
  const Case cases[] = {
      {"empty srv_name", std::make_shared<config::EntityQuelt>(config::EntityQuelt{"", "a1"}),
       "quelt_relation", "a1"},
      {"no section", nullptr, "quelt_relation", ""},
      {"named", std::make_shared<config::EntityQuelt>(config::EntityQuelt{"friends", ""}),
       "friends", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sections.quelt = tc.quelt;
    ASSERT_FALSE(testcfg::Load(sections));
    ASSERT_FALSE(InitClients());
    EXPECT_EQ(Clients().relationSrv, tc.srv);
    EXPECT_EQ(Clients().RPCAddFriend, std::string(tc.srv) + ".AddFriend");
    EXPECT_EQ(Clients().appID, tc.app);
    EXPECT_FALSE(Clients().producer);  // no kafka section
    // Closes this round's clients before the next round makes its own.
    ResetClientsForTest();
  }
}

TEST_F(StartupJobs, RegistryNeedsItsSection) {
  ASSERT_FALSE(testcfg::Load(sections));
  // The fixture sets no nacos section, so the job returns before it tries to build a registry.
  EXPECT_EQ(InitRegistry().Text(), "configuration section nacos is missing");
}

}  // namespace
}  // namespace sharesrv::share
