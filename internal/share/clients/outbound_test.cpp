#include "internal/share/clients/outbound.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <set>
#include <thread>

#include "internal/share/clients/clients.h"
#include "internal/share/clients/test_config.h"
#include "pkg/json/value.h"
#include "pkg/log/testing.h"
#include "testing/harness/wait.h"
#include "testing/kafkamock/kafkamock.h"
#include "testing/platform/platform.h"
#include "testing/platform/registry_env.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;
using Row = std::map<std::string, std::string>;

// Rows are sent without a key to a random partition, so every read of the topic has to cover all
// of them.
constexpr int kPartitions = 3;

// Counts log lines with this level and message. Tests compare exact numbers to show that a failure
// was logged once and not repeated.
int Count(const log::CaptureForTest& cap, std::string_view level, std::string_view msg) {
  int n = 0;
  for (const auto& l : cap.Lines()) {
    if (l.find("\"lv\":\"" + std::string(level) + "\"") != std::string::npos &&
        l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// A Kafka value read back as a map of texts; a non-text member fails.
Row ParseRow(const std::string& value) {
  // The checks here are EXPECT because GoogleTest's ASSERT macros can be used only in functions
  // that return void.
  auto [doc, err] = json::Parse(value);
  EXPECT_FALSE(err) << err.Text();
  Row out;
  EXPECT_EQ(doc.kind, json::Value::Kind::kObject);
  for (const auto& m : doc.members) {
    EXPECT_EQ(m.value.kind, json::Value::Kind::kString) << m.key;
    out[m.key] = m.value.text;
  }
  return out;
}

// The Kafka value byte for byte: keys in the row's order, no HTML escapes,
// control characters and quotes escaped.
TEST(RowJSON, Bytes) {
  const struct {
    Row row;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{{"b", "2"}, {"a", ""}}, R"({"a":"","b":"2"})"},
      {{{"title", "<b>Tom & Jerry</b>"}, {"q", "a\"b\\c\n\x01"}},
       R"({"q":"a\"b\\c\n\u0001","title":"<b>Tom & Jerry</b>"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RowJSON(c.row), c.want);
}

// Zarn, the relation service and a Kafka cluster, all reachable through the
// Nacos stand-in, and the service's clients made by the start-up job.
class Outbound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::RedisServer::Shared().ok()) << testkit::RedisServer::Shared().error();
    ASSERT_FALSE(env.Start());
    topic = std::string("stats-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (testkit::kKafkaUsable) {
      ASSERT_TRUE(kafka.ok());
      ASSERT_TRUE(kafka.CreateTopic(topic, kPartitions));
    }
    ASSERT_FALSE(zarn.Start());
    ASSERT_FALSE(rel.Start());
    // Both services must be listed before a test sends, or its first call would fail to start for
    // want of an instance.
    ASSERT_TRUE(env.WaitListed("zarn", 1));
    ASSERT_TRUE(env.WaitListed("quelt_relation", 1));
    // The choice outlives a test, and some tests end with ZARN; without this line the result would
    // depend on the order in which tests run.
    relationType = RelationSDK::Quelt;
    MakeClients(testkit::kKafkaUsable);
  }
  // How long a call without a reply waits for its connection's first dial
  // here: on a loaded machine a loopback dial may take longer than the
  // client's 100 ms, and the call would be dropped as still dialling.
  static constexpr std::chrono::milliseconds kGoDialWait = 10s;
  void TearDown() override {
    ResetClientsForTest();
    config::ResetForTest();
  }
  void MakeClients(bool with_kafka, std::chrono::milliseconds go_dial_wait = kGoDialWait) {
    // Makes the method usable again in the middle of a test: the clients of the earlier call are
    // closed before new ones replace them.
    ResetClientsForTest();
    testcfg::Sections s;
    s.redis = testcfg::Redis(testkit::RedisServer::Shared().Addr(),
                             testkit::RedisServer::Shared().password());
    s.award_redis = s.redis;
    s.quelt = std::make_shared<config::EntityQuelt>(config::EntityQuelt{"", "wxapp"});
    if (with_kafka)
      s.kafka =
          std::make_shared<config::EntityKafka>(config::EntityKafka{{kafka.Bootstraps()}, topic});
    ASSERT_FALSE(testcfg::Load(s));
    // The short message time-out bounds how long insertSLS blocks when the broker is down.
    ASSERT_FALSE(InitClients({.kafka_message_timeout = 500ms, .rpc_go_dial_wait = go_dial_wait}));
  }
  static void GoAway(testkit::ServiceStandIn& s, testkit::NacosEnv& env) {
    s.Stop();
    ASSERT_TRUE(env.WaitListed(s.Name(), 0, 20s));
  }

  testkit::NacosEnv env;
  testkit::MockKafka kafka;
  std::string topic;
  testkit::ZarnStandIn zarn;
  testkit::RelationStandIn rel;
};

TEST_F(Outbound, StatisticsRowsReachZarnAndKafka) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  // The set covers plain text, characters that need escaping or must not be escaped, and an empty
  // row, which is still sent and reaches Kafka as {}.
  const Row rows[] = {
      {{"action", "getdata"}, {"mch_id", "1001"}, {"open_id", "o-1"}, {"level", "2"}},
      {{"action", "report"}, {"title", "<b>Tom & Jerry</b> \u5206\u4eab"}, {"quote", "a\"b\\c\n"}},
      {},
  };
  for (const auto& r : rows) insertSLS("share", r);
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Rows().size() == 3; }));
  std::vector<Row> at_zarn;
  for (const auto& got : zarn.Rows()) {
    EXPECT_EQ(got.Table, "share");
    at_zarn.push_back(got.Data);
  }
  // Compared as multisets: the rows may arrive in another order, but a lost or doubled one still
  // shows.
  std::multiset<Row> want(std::begin(rows), std::end(rows));
  EXPECT_EQ(std::multiset<Row>(at_zarn.begin(), at_zarn.end()), want);

  auto stored = kafka.ReadAll(topic, kPartitions, 3);
  ASSERT_EQ(stored.size(), 3u);
  std::multiset<Row> at_kafka;
  for (const auto& m : stored) {
    // The producer is given no key, and the stored message must have none either, rather than an
    // empty one.
    EXPECT_FALSE(m.key.has_value());
    at_kafka.insert(ParseRow(m.value));
  }
  EXPECT_EQ(at_kafka, want);
  // Written as it is, without HTML escapes.
  bool raw = false;
  for (const auto& m : stored) raw = raw || m.value.find("<b>Tom & Jerry</b>") != std::string::npos;
  EXPECT_TRUE(raw);
}

TEST_F(Outbound, KafkaGetsTheRowWhenZarnIsGoneAndZarnWithoutKafka) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  GoAway(zarn, env);
  log::CaptureForTest cap;
  insertSLS("share", {{"action", "relation"}});
  // The failed RPC is logged once, and the Kafka write below shows that insertSLS carried on after
  // it.
  EXPECT_EQ(Count(cap, "error", "call zarn.InsertSLS failed"), 1);
  auto stored = kafka.ReadAll(topic, kPartitions, 1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ParseRow(stored[0].value), (Row{{"action", "relation"}}));

  // Without the section the row goes to zarn alone.
  ASSERT_FALSE(zarn.Start());
  ASSERT_TRUE(env.WaitListed("zarn", 1));
  // Remakes the clients from a configuration without Kafka, so insertSLS returns after the RPC
  // part.
  MakeClients(false);
  insertSLS("share", {{"action", "report"}});
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Rows().size() == 1; }));
  // Still the one message from the first half; the second row did not reach the topic.
  EXPECT_EQ(kafka.Count(topic, kPartitions), 1);
}

TEST_F(Outbound, KafkaFailureIsLoggedAfterTheBoundedWait) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  // The producer was made in SetUp while the broker was up, so what fails here is the send and not
  // the start of the producer.
  ASSERT_EQ(rd_kafka_mock_broker_set_down(kafka.get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  log::CaptureForTest cap;
  auto start = std::chrono::steady_clock::now();
  insertSLS("share", {{"action", "getdata"}});
  // Generous against the 500 ms message time-out, to allow for a slow machine while still catching
  // a wait without a bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  rd_kafka_mock_broker_set_up(kafka.get(), 1);
  EXPECT_EQ(Count(cap, "warn", "write kafka message failed"), 1);
  bool keys = false;
  // The entry must hold both the topic and the whole row. The row is JSON inside a JSON log line,
  // so its quotes appear escaped.
  for (const auto& l : cap.Lines()) {
    keys = keys || (l.find("\"topic\":\"" + topic + "\"") != std::string::npos &&
                    l.find(R"("value":"{\"action\":\"getdata\"}")") != std::string::npos);
  }
  EXPECT_TRUE(keys) << ::testing::PrintToString(cap.Lines());
  // The RPC part comes first and does not depend on Kafka, so zarn gets the row all the same.
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Rows().size() == 1; }));
}

TEST_F(Outbound, PromotionDataByOpenID) {
  struct Case {
    const char* open_id;
    bool sent;
    uint32_t user;
  };
  // 4294967295 is the largest id that fits 32 bits. 4294967296 would be cut to 0 and the last
  // number does not fit a long, so three are sent and three skipped.
  const Case cases[] = {
      {"12345", true, 12345},   {"abc", true, 0}, {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"-1", false, 0}, {"99999999999999999999999", false, 0},
  };
  log::CaptureForTest cap;
  std::multiset<uint32_t> want;
  int skipped = 0;
  for (const auto& tc : cases) {
    updatePromotionData(tc.open_id, {{"open_id", tc.open_id}});
    if (tc.sent) want.insert(tc.user);
    skipped += tc.sent ? 0 : 1;
  }
  // Waits for at least the wanted number, so that a surplus report does not stall the loop but
  // fails the comparison below.
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Promotions().size() >= want.size(); }));
  std::this_thread::sleep_for(50ms);  // a wrongly sent one would land by now
  std::multiset<uint32_t> got;
  for (const auto& p : zarn.Promotions()) {
    got.insert(p.UserID);
    EXPECT_EQ(p.Data.size(), 1u);
    // User 0 may come from "abc" alone; a report under 0 with another open id would mean that a
    // number had been cut or had overflowed unnoticed.
    if (p.UserID == 0) EXPECT_EQ(p.Data.at("open_id"), "abc");
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Count(cap, "warn", "promotion data not sent: user id beyond 32 bits"), skipped);

  GoAway(zarn, env);
  updatePromotionData("7", {});
  bool logged = false;
  for (const auto& l : cap.Lines()) {
    logged = logged || (l.find("上报统计失败") != std::string::npos &&
                        l.find(R"("reply code":0,"replay msg":"")") != std::string::npos);
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(cap.Lines());
}

TEST_F(Outbound, RelationsFollowTheBackendThatWorks) {
  addUserRelation(1, 2, "fission");
  ASSERT_TRUE(testkit::WaitUntil([&] { return rel.Friends().size() == 1; }));
  auto f = rel.Friends()[0];
  EXPECT_EQ(f.arg.uid(), 1u);
  EXPECT_EQ(std::vector<uint64_t>(f.arg.friend_ids().begin(), f.arg.friend_ids().end()),
            std::vector<uint64_t>{2});
  // The relation service receives the number 9, not the text "fission".
  EXPECT_EQ(f.arg.event(), 9);
  EXPECT_EQ(f.appid, "wxapp");
  EXPECT_EQ(relationType.load(), RelationSDK::Quelt);

  // Relation service gone: one failure, switch, the platform takes it; the
  // next goes to the platform directly.
  GoAway(rel, env);
  log::CaptureForTest cap;
  addUserRelation(3, 4, "fission");
  EXPECT_EQ(relationType.load(), RelationSDK::ZARN);
  addUserRelation(5, 6, "share");
  // One failure for two relations: the second went straight to the platform, because the first had
  // already switched the backend.
  EXPECT_EQ(Count(cap, "error", "call quelt_relation.AddFriend failed"), 1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Relations().size() == 2; }));
  std::set<std::tuple<uint32_t, uint32_t, std::string>> got;
  for (const auto& r : zarn.Relations()) got.insert({r.UserID, r.FriendID, r.Event});
  EXPECT_EQ(got, (std::set<std::tuple<uint32_t, uint32_t, std::string>>{{3, 4, "fission"},
                                                                        {5, 6, "share"}}));

  // Both gone: two error entries, and the backend ends where it was.
  GoAway(zarn, env);
  // Starts at ZARN, fails, switches to Quelt, fails again and switches back. The relation itself
  // is dropped.
  addUserRelation(7, 8, "fission");
  EXPECT_EQ(Count(cap, "error", "call zarn.AddUserRelation failed"), 1);
  // The capture still holds the failure from the earlier step, so this relation adds the second
  // one.
  EXPECT_EQ(Count(cap, "error", "call quelt_relation.AddFriend failed"), 2);
  EXPECT_EQ(relationType.load(), RelationSDK::ZARN);
}

// A relation service whose host drops the connection attempts (its accept
// queue is full): the dial neither succeeds nor fails for seconds, and the
// relation must not wait for it.
TEST_F(Outbound, ARelationServiceThatDoesNotAnswerIsAFailedStart) {
  namespace asio = boost::asio;
  using Tcp = asio::ip::tcp;
  asio::io_context io;
  Tcp::acceptor hung(io);
  Tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  hung.open(ep.protocol());
  hung.bind(ep);
  // On Linux a backlog of 0 still holds one finished connection. The filler takes that place and
  // nothing accepts it, so a further attempt gets no answer.
  hung.listen(0);
  Tcp::socket filler(io);
  filler.connect(hung.local_endpoint());

  GoAway(rel, env);
  // Listed by hand under the service's name, so that the client picks the hung port as if it were
  // a real instance.
  env.nacos.Put("quelt_relation", {.ip = "127.0.0.1", .port = hung.local_endpoint().port()});
  ASSERT_TRUE(env.WaitListed("quelt_relation", 1));
  // With 0 ms the client falls back to its own default of 100 ms. The fixture's 10 s would hold
  // the call far beyond the limit checked below.
  MakeClients(testkit::kKafkaUsable, 0ms);  // the client's own dial wait
  log::CaptureForTest cap;
  auto start = std::chrono::steady_clock::now();
  addUserRelation(3, 4, "fission");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "far below the 3 s dial bound";
  // A dial still running counts as a failed start, so the switch and the second attempt happen as
  // with a refused connection.
  EXPECT_EQ(relationType.load(), RelationSDK::ZARN);
  bool logged = false;
  for (const auto& l : cap.Lines()) {
    logged = logged ||
             (l.find("\"msg\":\"call quelt_relation.AddFriend failed\"") != std::string::npos &&
              l.find("connection is still dialling") != std::string::npos);
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(cap.Lines());
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Relations().size() == 1; }));
  EXPECT_EQ(zarn.Relations()[0].FriendID, 4u);
}

TEST_F(Outbound, WideIDsNeverGoToThePlatform) {
  // 4294967301, whose low 32 bits are 5: cut down, it would name user 5.
  constexpr uint64_t kWide = (1ull << 32) + 5;
  relationType = RelationSDK::ZARN;
  log::CaptureForTest cap;
  // The wide id stands once as the user and once as the friend, as either one has to keep the
  // relation from the platform.
  addUserRelation(kWide, 9, "fission");
  addUserRelation(10, kWide + 1, "fission");
  ASSERT_TRUE(testkit::WaitUntil([&] { return rel.Friends().size() == 2; }))
      << ::testing::PrintToString(cap.Lines());
  std::set<std::pair<uint64_t, uint64_t>> got;
  for (const auto& f : rel.Friends()) got.insert({f.arg.uid(), f.arg.friend_ids(0)});
  EXPECT_EQ(got, (std::set<std::pair<uint64_t, uint64_t>>{{kWide, 9}, {10, kWide + 1}}));
  // One entry for each relation, logged before the send because the platform would have been first
  // in line.
  EXPECT_EQ(Count(cap, "error", "zarn.AddUserRelation skipped: user id beyond 32 bits"), 2);
  // Both went through the relation service, yet the choice for ordinary ids is left alone.
  EXPECT_EQ(relationType.load(), RelationSDK::ZARN);
  // A narrow relation still goes to the platform first.
  addUserRelation(11, 12, "fission");
  ASSERT_TRUE(testkit::WaitUntil([&] { return zarn.Relations().size() == 1; }))
      << ::testing::PrintToString(cap.Lines());
  EXPECT_EQ(zarn.Relations()[0].UserID, 11u);
  // Leaves time for a wrong extra send to arrive; the relation service must still hold just the
  // two wide relations.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rel.Friends().size(), 2u);

  // Relation service gone: the wide relation is dropped with both entries,
  // never cut down for the platform.
  GoAway(rel, env);
  relationType = RelationSDK::Quelt;
  addUserRelation(kWide, 13, "fission");
  // With Quelt first, the entry is written after that send has failed, which brings the total from
  // two to three.
  EXPECT_EQ(Count(cap, "error", "zarn.AddUserRelation skipped: user id beyond 32 bits"), 3);
  EXPECT_EQ(relationType.load(), RelationSDK::Quelt);
  std::this_thread::sleep_for(50ms);
  // The one relation is the narrow one from before; the wide one reached neither service.
  EXPECT_EQ(zarn.Relations().size(), 1u);
}

}  // namespace
}  // namespace sharesrv::share
