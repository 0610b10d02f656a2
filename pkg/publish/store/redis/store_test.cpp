/*
 * Runs the Redis event store against a server shared by the tests. Events go in through the
 * store's Put, or as raw payloads through a second client, and come out in a Seen object that
 * records them as text. Delivery happens on another thread, so a test waits for a number of events
 * before comparing them. That an event was dropped is shown by sending a wanted one after it on
 * the same channel. The last test does without the shared server and leaves the process with no
 * store bound.
 */
#include "pkg/publish/store/redis/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pkg/redis/redis.h"
#include "pkg/redis/test_util.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::publish {
namespace {

using namespace std::chrono_literals;
using redis::Eventually;
using testkit::RedisServer;
RedisServer& SharedRedis() {
  return RedisServer::Shared();
}

// What a handler saw: events as (type, key, value), errors as their text.
class Seen {
 public:
  WatchHandler Handler() {
    // The handler keeps a pointer to this object, so a Seen has to outlive its subscription. The
    // tests declare it before the subscription, which is therefore destroyed, and closed, first.
    return [this](const pb::Event* ev, const errors::Error& err) {
      std::lock_guard lock(mu_);
      if (ev) {
        events_.push_back(TypeName(ev->type()) + " " + ev->key() + " " + ev->value());
      } else {
        events_.push_back("error: " + err.Text());
      }
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after ten seconds and returns false. Events that arrived before the call count as
    // well, since the predicate is checked before waiting.
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedRedis().ok()) << SharedRedis().error();
    store_ = redisstore::New();
    // The second address shows that hosts after the first are not dialled; it is not a usable one.
    auto err = store_->Dial({SharedRedis().Addr(), "ignored:1"}, SharedRedis().password(),
                            {MaxConn(4), TimeOut(1s), DataBase("0")});
    ASSERT_FALSE(err) << err.Text();
    publisher_ = std::make_unique<redis::Client>(redis::ServerOptions(SharedRedis()));
  }
  // Also runs after a test that has already stopped the store, which is harmless because the
  // second Stop finds nothing left.
  void TearDown() override { store_->Stop(); }

  void Raw(const std::string& channel, const std::string& payload) {
    // PUBLISH answers with the number of receivers, so 1 confirms that the watching connection got
    // the payload.
    ASSERT_EQ(publisher_->Publish(channel, payload).first, 1);
  }
  static std::string Encoded(int type, const std::string& key, const std::string& value) {
    pb::Event ev;
    // The cast lets a test encode type numbers the enum does not have, such as 7.
    ev.set_type(static_cast<pb::EvType>(type));
    ev.set_key(key);
    ev.set_value(value);
    return ev.SerializeAsString();
  }

  std::shared_ptr<Store> store_;
  std::unique_ptr<redis::Client> publisher_;
};

TEST_F(StoreTest, DeliversMatchingEventsFreshEachTime) {
  Seen seen;
  auto [sub, err] = store_->Watch("ev:func", seen.Handler(), {});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(store_->Put("ev:func", pb::DELETE, "a"));
  ASSERT_FALSE(store_->Put("ev:func", pb::PUT, "b"));  // PUT is 0: never on the wire
  Raw("ev:func", Encoded(pb::PUT, "ev:func", ""));     // no value: not the previous one
  Raw("ev:func", Encoded(pb::PUT, "ev:other", "x"));   // key of another channel: dropped
  Raw("ev:func", Encoded(7, "ev:func", "x"));          // unknown type: dropped
  Raw("ev:func", "\xff\xff garbage");                  // undecodable: an error, then on
  ASSERT_FALSE(store_->Put("ev:func", pb::PUT, "after"));
  // Seven messages were sent and two are dropped, which leaves five. They arrive in order, so once
  // the last is here, a wrongly delivered one would have shown up before it.
  ASSERT_TRUE(seen.WaitFor(5));
  auto events = seen.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "DELETE ev:func a");
  EXPECT_EQ(events[1], "PUT ev:func b");
  EXPECT_EQ(events[2], "PUT ev:func ");
  // rfind with position 0 tests whether the text starts with the prefix; the wording of the decode
  // error is left open.
  EXPECT_EQ(events[3].rfind("error: ", 0), 0u) << events[3];
  EXPECT_EQ(events[4], "PUT ev:func after");
}

TEST_F(StoreTest, IgnoreDeleteAndPrefixOptions) {
  Seen plain, prefix;
  auto [a, aerr] = store_->Watch("ev:limit", plain.Handler(), {IgnoreDelete()});
  ASSERT_FALSE(aerr);
  // WithPrefix has no ready-made option function, so the test passes a lambda that sets the field.
  auto [b, berr] =
      store_->Watch("ev:any", prefix.Handler(), {[](WOpt& o) { o.WithPrefix = true; }});
  ASSERT_FALSE(berr);
  ASSERT_FALSE(store_->Put("ev:limit", pb::DELETE, "gone"));
  // Sent after the DELETE on the same channel, so when this one arrives, the DELETE would already
  // be in the list had it not been dropped.
  ASSERT_FALSE(store_->Put("ev:limit", pb::PUT, "kept"));
  Raw("ev:any", Encoded(pb::PUT, "ev:something-else", "p"));
  ASSERT_TRUE(plain.WaitFor(1));
  ASSERT_TRUE(prefix.WaitFor(1));
  EXPECT_EQ(plain.Events(), (std::vector<std::string>{"PUT ev:limit kept"}));
  EXPECT_EQ(prefix.Events(), (std::vector<std::string>{"PUT ev:something-else p"}));
}

TEST_F(StoreTest, SurvivesARestartAndReportsTheGap) {
  Seen seen;
  // Atomic because the callback counts on the delivery thread while the test reads here. Declared
  // before the subscription so that it outlives the callback.
  std::atomic<int> gaps{0};
  auto [sub, err] = store_->Watch("ev:restart", seen.Handler(), {}, [&gaps] { gaps++; });
  ASSERT_FALSE(err);
  ASSERT_TRUE(SharedRedis().Restart()) << SharedRedis().error();
  // Events published while the connection is down are lost, so the test waits for the server to
  // see the subscriber again before it calls Put.
  ASSERT_TRUE(Eventually([] { return SharedRedis().Subscribers("ev:restart") == 1; }));
  // The callback may run a little after the server counts the subscriber, hence the wait. More
  // than one reconnect is accepted.
  EXPECT_TRUE(Eventually([&] { return gaps.load() >= 1; }));
  ASSERT_FALSE(store_->Put("ev:restart", pb::PUT, "back"));
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(seen.Events().back(), "PUT ev:restart back");
}

TEST_F(StoreTest, StopClosesEverySubscription) {
  Seen seen;
  auto [sub, err] = store_->Watch("ev:stop", seen.Handler(), {});
  ASSERT_FALSE(err);
  // Needs no waiting, since Watch returns after the server confirmed the subscription.
  ASSERT_EQ(SharedRedis().Subscribers("ev:stop"), 1);
  store_->Stop();
  EXPECT_TRUE(Eventually([] { return SharedRedis().Subscribers("ev:stop") == 0; }));
  sub->Close();  // closing again after the store closed it is harmless
  EXPECT_TRUE(store_->Put("ev:stop", pb::PUT, "x"));  // not dialled any more
}

TEST(StoreDial, Failures) {
  auto store = redisstore::New();
  EXPECT_TRUE(store->Dial({}, "", {}));
  EXPECT_TRUE(store->Dial({"127.0.0.1:1"}, "", {TimeOut(100ms)}));
  // The failed Dial above left its client in the store, so this error comes from the attempt to
  // subscribe and not from the check for an undialled store.
  EXPECT_TRUE(store->Watch("ev:x", [](auto, auto) {}, {}).second);  // nothing to subscribe on
  Bind(nullptr);
  EXPECT_TRUE(publish::Dial({"127.0.0.1:1"}, "", {}));  // nothing bound
  // A number without a name in the enum falls back to its decimal text.
  EXPECT_EQ(TypeName(static_cast<pb::EvType>(9)), "9");
}

}  // namespace
}  // namespace sharesrv::publish
