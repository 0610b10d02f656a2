/*
 * Runs the five watchers against a live Redis server and a SQL database. A test writes rule rows,
 * reads them once so that they are cached, then changes the table or publishes an event and
 * watches the cached answer. The suite dials the store once; each test starts with empty tables
 * and fresh watchers, and stops them at its end. Handlers run on other threads, so their effects
 * are polled with Eventually. That an event had no effect is shown by waiting for a later one on
 * the same channel, which relies on one channel's events being handled in order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/content/content.h"
#include "internal/domain/domain.h"
#include "internal/event/channels.h"
#include "internal/event/values.h"
#include "internal/event/watch.h"
#include "internal/funcaward/funcaward.h"
#include "internal/funcpoint/store.h"
#include "internal/limit/store.h"
#include "pkg/db/db.h"
#include "pkg/redis/redis.h"
#include "pkg/redis/test_util.h"
#include "testing/redisd/redisd.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::event {
namespace {

using namespace std::chrono_literals;
using redis::Eventually;
using testkit::RedisServer;
RedisServer& SharedRedis() {
  return RedisServer::Shared();
}

// Builds the serialised protobuf that travels as the channel's payload. The key is a parameter of
// its own, so a test can send an event whose key disagrees with its channel.
std::string Encoded(pb::EvType type, const std::string& key, const std::string& value) {
  pb::Event ev;
  ev.set_type(type);
  ev.set_key(key);
  ev.set_value(value);
  return ev.SerializeAsString();
}

class EventTest : public ::testing::Test {
 protected:
  // The database is opened before anything else because SetUp deletes rows through db::Engine.
  // Watchers are not started here, since each test needs its own set.
  static void SetUpTestSuite() {
    ASSERT_EQ(testkit::OpenSchemaEngine("share"), "");
    ASSERT_TRUE(SharedRedis().ok()) << SharedRedis().error();
    config::EntityRedis r;
    r.Addr = SharedRedis().Addr();
    r.Pwd = SharedRedis().password();
    auto err = DialStore(r);
    ASSERT_FALSE(err) << err.Text();
  }
  static void TearDownTestSuite() {
    // Set-up may have failed before DialStore bound a store, hence the check.
    if (auto store = publish::Bound()) store->Stop();
    db::Close();
  }

  void SetUp() override {
    for (const char* t : {"func", "`limit`", "func_award", "domain", "share_content",
                          "share_relation", "share_access", "special_channel"}) {
      ASSERT_FALSE(db::Engine()->Exec(std::string("DELETE FROM ") + t).second);
    }
    // The order matters: InitAwards reads func_award, so the tables must be empty before the map
    // is rebuilt. After DropAll the next lookup has to go to the table.
    funcpoint::DropAll();
    limit::DropAll();
    funcaward::InitAwards();
    publisher_ = std::make_unique<redis::Client>(redis::ServerOptions(SharedRedis()));
    Start("", "");
  }
  void TearDown() override { StopWatch(); }

  // The names must be configured before WatchEvent, which copies them when it starts the threads.
  // Redis keeps no message for absent subscribers, so the wait for one subscriber on every channel
  // is what makes the first Publish of a test arrive.
  void Start(std::string_view func_event, std::string_view limit_event) {
    ConfigureChannels(func_event, limit_event);
    WatchEvent({10ms, 100ms});
    for (const auto& ch : {funcEventKey(), limitEventKey(), std::string(domainEventKey),
                           std::string(contentEventKey), std::string(specialChannelEventKey)}) {
      ASSERT_TRUE(Eventually([&] { return SharedRedis().Subscribers(ch) == 1; })) << ch;
    }
  }

  // Redis answers with the number of receivers. One means that the watcher's subscription got the
  // payload, not that its handler has finished, so callers still have to poll for the effect.
  void Publish(const std::string& channel, const std::string& payload) {
    ASSERT_EQ(publisher_->Publish(channel, payload).first, 1) << channel;
  }
  // The usual shape of an event: its key is the channel it is sent on.
  void Publish(const std::string& channel, pb::EvType type, const std::string& value) {
    Publish(channel, Encoded(type, channel, value));
  }
  static void Exec(const std::string& sql) { ASSERT_FALSE(db::Engine()->Exec(sql).second) << sql; }

  // Errors come back in angle brackets, so a single string comparison tells a missing point,
  // "<func not be found>", from a point whose remark is empty. The first call for a point also
  // brings it into the cache.
  static std::string Remark(const std::string& mch, const std::string& tag) {
    auto [conf, err] = funcpoint::GetFunc(mch, tag, 1);
    if (err) return "<" + err.Text() + ">";
    return conf->Remark;
  }

  std::unique_ptr<redis::Client> publisher_;
};

// Needs neither Redis nor the database, hence no fixture. Member names match whatever their case
// (MCH_ID), unknown members such as x are skipped, and a member of the wrong type fails the whole
// value, also when it sits inside conf.
TEST(EventValues, Decoding) {
  auto [fe, err] = DecodeFuncEvent(R"({"mch_id":"m1","conf":{"tag":"t1","platform":3}})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(fe.conf);
  EXPECT_EQ(fe.conf->Used, 1);  // as read from the table
  EXPECT_EQ(fe.conf->Tag, "t1");
  auto [none, nerr] = DecodeFuncEvent(R"({"MCH_ID":"m2"})");
  EXPECT_FALSE(nerr);
  EXPECT_EQ(none.mch_id, "m2");
  EXPECT_FALSE(none.conf);
  EXPECT_TRUE(DecodeFuncEvent(R"({"mch_id":5})").second);
  EXPECT_TRUE(DecodeFuncEvent("{").second);
  auto [ce, cerr] = DecodeContentEvent(R"({"mch_id":"m","tag":"t","all":true,"x":1})");
  EXPECT_FALSE(cerr);
  EXPECT_TRUE(ce.all);
  EXPECT_TRUE(DecodeContentEvent(R"({"all":"yes"})").second);
  EXPECT_EQ(DecodeSpecialChannelEvent(R"({"mch_id":"m9"})").first.mch_id, "m9");
  EXPECT_TRUE(DecodeLimitEvent(R"({"conf":{"daily_ad":"x"}})").second);
}

TEST_F(EventTest, FunctionPointPutAndDelete) {
  Exec(
      R"(INSERT INTO func (mch_id, tag, conf) VALUES ('m1', 't1', '{"tag":"t1","platform":3,"remark":"table"}'))");
  // This read caches the table's version, so the event below has something to replace.
  ASSERT_EQ(Remark("m1", "t1"), "table");
  Exec(R"(INSERT INTO func_award (func, mch_id, awards) VALUES ('t1', 'm1', '{"15":100}'))");
  // The award row was added after SetUp built the map, so it stays invisible until a
  // function-point event makes the handler rebuild the map.
  ASSERT_EQ(funcaward::GetFuncMap("t1_m1"), nullptr);

  Publish(funcEventKey(), pb::PUT,
          R"({"mch_id":"m1","conf":{"tag":"t1","platform":3,"remark":"event"}})");
  ASSERT_TRUE(Eventually([&] { return Remark("m1", "t1") == "event"; }));
  EXPECT_EQ(funcpoint::GetFunc("m1", "t1", 1).first->Used, 1);
  // Polled separately because OnFuncChange updates the point first and the award map after it; the
  // new remark can be seen a moment before the awards.
  EXPECT_TRUE(Eventually([] { return funcaward::GetFuncMap("t1_m1") != nullptr; }));

  // An event for another channel's key, a garbage payload and a value that
  // does not decode change nothing, and the watcher goes on.
  Publish(funcEventKey(),
          Encoded(pb::DELETE, limitEventKey(), R"({"mch_id":"m1","conf":{"tag":"t1"}})"));
  Publish(funcEventKey(), "\xff\x01 not an event");
  Publish(funcEventKey(), pb::PUT, R"({"mch_id":"m1","conf":{"tag":"t1","platform":"x"}})");
  // A marker event: t2 is not in the table, so its remark can only come from here. Once it shows,
  // the three events before it have been handled, and t1 can be checked without waiting.
  Publish(funcEventKey(), pb::PUT,
          R"({"mch_id":"m1","conf":{"tag":"t2","platform":1,"remark":"mark"}})");
  ASSERT_TRUE(Eventually([&] { return Remark("m1", "t2") == "mark"; }));
  EXPECT_EQ(Remark("m1", "t1"), "event");

  // The row for t1 is still in the func table. The error shows that a DELETE acts on the cached
  // rules and that the lookup does not fall back to the table afterwards.
  Publish(funcEventKey(), pb::DELETE, R"({"mch_id":"m1","conf":{"tag":"t1"}})");
  ASSERT_TRUE(Eventually([&] { return Remark("m1", "t1") == "<func not be found>"; }));
}

TEST_F(EventTest, LimitPutReplacesDeleteIsIgnored) {
  Exec(R"(INSERT INTO `limit` (mch_id, conf) VALUES ('m1', '{"daily_ad":3}'))");
  ASSERT_EQ(limit::GetLimit("m1").first->DailyAD, 3);
  // A DELETE is stopped twice: the limit watcher subscribes with IgnoreDelete, and OnLimitChange
  // acts on PUT alone.
  Publish(limitEventKey(), pb::DELETE, R"({"mch_id":"m1","conf":{"daily_ad":0}})");
  Publish(limitEventKey(), pb::PUT, R"({"mch_id":"m1"})");  // no conf: nothing
  Publish(limitEventKey(), pb::PUT, R"({"mch_id":"m1","conf":{"daily_ad":9}})");
  ASSERT_TRUE(Eventually([] { return limit::GetLimit("m1").first->DailyAD == 9; }));
}

TEST_F(EventTest, ConfiguredChannelReplacesTheDefault) {
  // The watchers from SetUp must go first, because WatchEvent does nothing while threads are
  // running and the new name would not be picked up.
  StopWatch();
  Start("custom:func", "");
  EXPECT_EQ(SharedRedis().Subscribers(std::string(kDefaultFuncEventKey)), 0);
  Exec(R"(INSERT INTO func (mch_id, tag, conf) VALUES ('m1', 't1', '{"tag":"t1","platform":3}'))");
  // The row has no remark, so the point is found with an empty one; the read also caches it.
  ASSERT_EQ(Remark("m1", "t1"), "");
  Publish("custom:func", pb::PUT,
          R"({"mch_id":"m1","conf":{"tag":"t1","platform":3,"remark":"c"}})");
  ASSERT_TRUE(Eventually([&] { return Remark("m1", "t1") == "c"; }));
  StopWatch();
  // The names belong to the process, not to the fixture, so the defaults are put back before the
  // test ends.
  Start("", "");
}

TEST_F(EventTest, RedisRestartIsSurvivedAndTheGapDropsTheRules) {
  Exec(
      R"(INSERT INTO func (mch_id, tag, conf) VALUES ('m1', 't1', '{"tag":"t1","platform":3,"remark":"old"}'))");
  ASSERT_EQ(Remark("m1", "t1"), "old");
  // Changed while no event can tell: only a reload shows it.
  Exec(R"(UPDATE func SET conf='{"tag":"t1","platform":3,"remark":"new"}' WHERE mch_id='m1')");
  // The stale answer proves that the point comes from the cache, so a later "new" can only mean
  // that the cache was dropped.
  EXPECT_EQ(Remark("m1", "t1"), "old");
  ASSERT_TRUE(SharedRedis().Restart()) << SharedRedis().error();
  ASSERT_TRUE(Eventually([] { return SharedRedis().Subscribers(funcEventKey()) == 1; }));
  // The subscriber count can reach one before the gap handling has dropped the rules, so the
  // remark is polled as well.
  EXPECT_TRUE(Eventually([&] { return Remark("m1", "t1") == "new"; }));

  // The old client's connection ended with the restart, so publishing goes through a new one.
  publisher_ = std::make_unique<redis::Client>(redis::ServerOptions(SharedRedis()));
  Publish(funcEventKey(), pb::PUT,
          R"({"mch_id":"m1","conf":{"tag":"t1","platform":3,"remark":"after"}})");
  EXPECT_TRUE(Eventually([&] { return Remark("m1", "t1") == "after"; }));
}

// Channel subscriptions the server refused so far: the sum of the counts of
// the ACL log's entries (each line "count" is followed by its number).
int64_t DeniedChannels() {
  const std::string log = "\n" + SharedRedis().Command({"ACL", "LOG"});
  if (log.starts_with("(error)")) return -1;
  int64_t n = 0;
  size_t at = 0;
  while ((at = log.find("\ncount\n", at)) != std::string::npos) {
    // The pattern is seven characters long, so this lands on the first digit of the count and
    // atoll stops at the line's end. For "\ncount\n4\nreason" the match is at 0 and the number is
    // read from 7, adding 4.
    at += 7;
    n += std::atoll(log.c_str() + at);
  }
  return n;
}

TEST_F(EventTest, FirstSubscriptionAfterRefusalsDropsTheRules) {
  // Ends the subscriptions made in SetUp, so that WatchEvent below makes first subscriptions while
  // the server refuses them.
  StopWatch();
  Exec(
      R"(INSERT INTO func (mch_id, tag, conf) VALUES ('m1', 't1', '{"tag":"t1","platform":3,"remark":"old"}'))");
  ASSERT_EQ(Remark("m1", "t1"), "old");
  // The server refuses every channel to the service's user for a while.
  struct Refusal {
    Refusal() {
      ok = SharedRedis().Command({"ACL", "SETUSER", "default", "resetchannels"}) == "OK";
    }
    // Runs also when a failed assertion leaves the test early; otherwise the default user would
    // stay shut out of every channel in the tests that follow.
    ~Refusal() { (void)SharedRedis().Command({"ACL", "SETUSER", "default", "allchannels"}); }
    bool ok = false;
  };
  ASSERT_EQ(SharedRedis().Command({"ACL", "LOG", "RESET"}), "OK");
  // Held by pointer so that the test can end the refusal midway with reset().
  auto refusal = std::make_unique<Refusal>();
  ASSERT_TRUE(refusal->ok);
  const int64_t denied = DeniedChannels();
  ASSERT_GE(denied, 0);
  // The pauses run 10, 20, 40, 50, 50 ms and so on, since doubling 40 is cut to the 50 ms limit.
  WatchEvent({10ms, 50ms});
  // Ten refusals make two for each of the five watchers on average, so the retries are under way.
  ASSERT_TRUE(Eventually([&] { return DeniedChannels() >= denied + 10; }));
  // Changed while nothing listens: its event would be lost.
  Exec(R"(UPDATE func SET conf='{"tag":"t1","platform":3,"remark":"new"}' WHERE mch_id='m1')");
  // Counted anew after the row changed: five more refusals show that the watchers were still being
  // turned away after the update.
  const int64_t later = DeniedChannels();
  ASSERT_TRUE(Eventually([&] { return DeniedChannels() >= later + 5; }));
  EXPECT_EQ(Remark("m1", "t1"), "old");  // nothing is dropped before a subscription stands
  refusal.reset();
  for (const auto& ch : {funcEventKey(), limitEventKey(), std::string(domainEventKey),
                         std::string(contentEventKey), std::string(specialChannelEventKey)}) {
    ASSERT_TRUE(Eventually([&] { return SharedRedis().Subscribers(ch) == 1; })) << ch;
  }
  EXPECT_TRUE(Eventually([&] { return Remark("m1", "t1") == "new"; }));
  publisher_ = std::make_unique<redis::Client>(redis::ServerOptions(SharedRedis()));
  Publish(funcEventKey(), pb::PUT,
          R"({"mch_id":"m1","conf":{"tag":"t1","platform":3,"remark":"after"}})");
  // Beyond the drop, the subscription itself has to deliver events once the refusals end.
  EXPECT_TRUE(Eventually([&] { return Remark("m1", "t1") == "after"; }));
}

// Reports errors in angle brackets, as Remark does, so an error cannot pass for a URL.
std::string Domain(const std::string& mch) {
  auto [d, err] = domain::SelectDomain(mch, "", "", 0, 1);
  return err ? "<" + err.Text() + ">" : d;
}

std::string Text(const std::string& mch, const std::string& tag) {
  auto [c, err] = content::SelectContent(mch, "", "", tag, 0);
  return err ? "<" + err.Text() + ">" : c.Text;
}

// A text is found through share_access, which ties a content row to a relation row by their ids.
// Both rows must therefore be inserted first, to learn the ids. The tag may be empty.
void AddContent(const std::string& mch, const std::string& tag, const std::string& text) {
  auto [c, err] = db::Engine()->Exec(
      "INSERT INTO share_content(`mch_id`,`text`,`type`,`status`) VALUES(?,?,0,1)", mch, text);
  ASSERT_FALSE(err) << err.Text();
  auto [rel, rerr] = db::Engine()->Exec(
      "INSERT INTO share_relation(`mch_id`,`tag`,`status`,`app_id`,`channel_id`,`region`) "
      "VALUES(?,?,1,'','',0)",
      mch, tag);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_FALSE(db::Engine()
                   ->Exec("INSERT INTO share_access(`content_id`,`relation_id`,`weight`) "
                          "VALUES(?,?,1)",
                          c.last_insert_id, rel.last_insert_id)
                   .second);
}

TEST_F(EventTest, DomainEventDropsExactlyTheMerchant) {
  // One merchant id is a prefix of the other, so dropping cache entries by a bare "m1" prefix
  // would be caught.
  for (const char* mch : {"m1", "m1_x"}) {
    ASSERT_FALSE(db::Engine()
                     ->Exec("INSERT INTO domain(`mch_id`,`url`,`region`,`status`,`used`) "
                            "VALUES(?,?,0,1,1)",
                            mch, std::string(mch) + ".old.example")
                     .second);
  }
  ASSERT_EQ(Domain("m1"), "m1.old.example");
  ASSERT_EQ(Domain("m1_x"), "m1_x.old.example");
  // Both rows change but only m1 gets an event; m1_x keeping its old URL shows that its cached
  // domains were left alone.
  Exec("UPDATE domain SET url=REPLACE(url, '.old.', '.new.')");
  Publish(std::string(domainEventKey), pb::DELETE, "m1");  // deletes are not watched here
  Publish(std::string(domainEventKey), pb::PUT, "m1");
  ASSERT_TRUE(Eventually([] { return Domain("m1") == "m1.new.example"; }));
  EXPECT_EQ(Domain("m1_x"), "m1_x.old.example");
}

TEST_F(EventTest, ContentEventsDropATagOrAllTagsOfTheMerchant) {
  AddContent("m1", "t1", "one");
  AddContent("m1", "t2", "two");
  AddContent("m2", "t1", "other");
  ASSERT_EQ(Text("m1", "t1"), "one");
  ASSERT_EQ(Text("m1", "t2"), "two");
  ASSERT_EQ(Text("m2", "t1"), "other");
  // Marks all three rows at once. A "!" in an answer then shows which cached texts were read
  // again, and its absence which were not.
  Exec("UPDATE share_content SET `text`=CONCAT(`text`, '!')");
  Publish(std::string(contentEventKey), pb::PUT, R"({"mch_id":"m1","tag":"t1","all":false})");
  ASSERT_TRUE(Eventually([] { return Text("m1", "t1") == "one!"; }));
  EXPECT_EQ(Text("m1", "t2"), "two");
  // No tag is given: with all set, the remaining tag t2 is dropped too, while m2 keeps its cached
  // text.
  Publish(std::string(contentEventKey), pb::PUT, R"({"mch_id":"m1","all":true})");
  ASSERT_TRUE(Eventually([] { return Text("m1", "t2") == "two!"; }));
  EXPECT_EQ(Text("m2", "t1"), "other");
}

TEST_F(EventTest, SpecialChannelEventDropsTheMerchantsChannels) {
  AddContent("m1", "", "own");
  Exec("INSERT INTO special_channel(`mch_id`,`channel_id`,`rel_type`) VALUES ('m1', 'c', 9)");
  ASSERT_FALSE(content::SelectSelfContent("m1", "", "c", 0, 1).has_value());  // 9 refuses round 1
  // Removing the row does not touch the cached special channels; the event below drops them, and
  // only then does round 1 find the merchant's own content.
  Exec("DELETE FROM special_channel");
  Publish(std::string(specialChannelEventKey), pb::PUT, R"({"mch_id":"m1"})");
  ASSERT_TRUE(
      Eventually([] { return content::SelectSelfContent("m1", "", "c", 0, 1).has_value(); }));
}

}  // namespace
}  // namespace sharesrv::event
