/*
 * These tests run a Redis client's subscriptions against a real server shared by the whole
 * fixture. A message goes out through the client's Publish, comes back on the subscriber's handler
 * and lands in an Inbox, where the test thread waits for it. Publish returns how many subscribers
 * the server reached, so tests check that count before they wait for delivery. The later tests
 * cover dropped connections, a server restart, refused subscriptions, closing, and handlers that
 * close or throw.
 */
#include "pkg/redis/subscriber.h"

#include <gtest/gtest.h>

#include <atomic>

#include <stdexcept>

#include "pkg/redis/client.h"
#include "pkg/redis/test_util.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::redis {
namespace {

using namespace std::chrono_literals;
using testkit::RedisServer;

// GoogleTest builds a new fixture for each test, so the client is fresh while the server carries
// over. Each test uses channel names of its own, which keeps the exact subscriber counts free of
// leftovers from other tests.
class RedisSubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv().ok()) << srv().error();
    client_ = std::make_unique<Client>(ServerOptions(srv()));
  }
  static RedisServer& srv() { return RedisServer::Shared(); }

  // The handler holds `inbox` by reference, so the inbox must outlive the subscriber; tests
  // declare it first so that it is destroyed last. A failure here only records an expectation,
  // hence the callers' own null check.
  std::unique_ptr<Subscriber> Subscribe(std::vector<std::string> channels, Inbox& inbox) {
    auto [sub, err] = client_->Subscribe(
        std::move(channels), [&inbox](auto ch, auto payload) { inbox.Push(ch, payload); });
    EXPECT_FALSE(err) << err.Text();
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
    return std::move(sub);
  }

  std::unique_ptr<Client> client_;
};

TEST_F(RedisSubscriberTest, DeliversBinaryPayloadsPerChannel) {
  Inbox inbox;
  auto sub = Subscribe({"ev:@FuncChange", "ev:@LimitChange"}, inbox);
  ASSERT_NE(sub, nullptr);
  const std::string payloads[] = {
      std::string("\x08\x01\x12\x00\x1a\x03\x00\r\n", 9),
      "with spaces\r\nand breaks",
      std::string(70000, '\0'),
  };
  for (const auto& p : payloads) {
    auto [n, err] = client_->Publish("ev:@FuncChange", p);
    ASSERT_FALSE(err);
    EXPECT_EQ(n, 1);
  }
  ASSERT_EQ(client_->Publish("ev:@LimitChange", "limit").first, 1);
  ASSERT_EQ(client_->Publish("ev:@Other", "nobody listens").first, 0);

  // Three payloads plus "limit" make four; the message to the unsubscribed channel must not add a
  // fifth.
  ASSERT_TRUE(inbox.WaitFor(4));
  auto items = inbox.Items();
  ASSERT_EQ(items.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].first, "ev:@FuncChange");
    EXPECT_EQ(items[i].second, payloads[i]) << i;
  }
  EXPECT_EQ(items[3], (std::pair<std::string, std::string>("ev:@LimitChange", "limit")));
}

TEST_F(RedisSubscriberTest, ResubscribesAfterTheServerDroppedIt) {
  Inbox inbox;
  auto sub = Subscribe({"ev:kill"}, inbox);
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(srv().Subscribers("ev:kill"), 1);
  ASSERT_GE(srv().KillClients("pubsub"), 1);

  // The count goes from 1 to 2 on resubscribing. Redis keeps no messages for absent subscribers,
  // so publishing before this point could lose the message.
  ASSERT_TRUE(Eventually([&] { return sub->Subscriptions() == 2; }));
  ASSERT_EQ(srv().Subscribers("ev:kill"), 1);
  ASSERT_EQ(client_->Publish("ev:kill", "after kill").first, 1);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Items()[0].second, "after kill");
}

TEST_F(RedisSubscriberTest, ResubscribesAfterServerRestart) {
  Inbox inbox;
  std::atomic<int> resubscribed{0};
  auto [sub, err] = client_->Subscribe(
      {"ev:restart"}, [&inbox](auto ch, auto p) { inbox.Push(ch, p); },
      [&resubscribed] { resubscribed++; });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resubscribed.load(), 0);  // the first subscription is no gap
  ASSERT_TRUE(srv().Restart()) << srv().error();

  ASSERT_TRUE(Eventually([&] { return srv().Subscribers("ev:restart") == 1; }));
  ASSERT_EQ(client_->Publish("ev:restart", "back").first, 1);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Items()[0].second, "back");
  EXPECT_GE(sub->Subscriptions(), 2u);
  // The callback runs for each subscription but the first: with 3 subscriptions it has run twice.
  EXPECT_EQ(static_cast<uint64_t>(resubscribed.load()), sub->Subscriptions() - 1);
}

TEST_F(RedisSubscriberTest, FirstSubscriptionErrorIsReturned) {
  Options o = ServerOptions(srv());
  // Prefixing the real password guarantees a different one, and gives a distinct text to search
  // for in the error below.
  o.password = "wrong-" + srv().password();
  Client bad(o);
  auto [sub, err] = bad.Subscribe({"ev:x"}, [](auto, auto) {});
  EXPECT_EQ(sub, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("WRONGPASS"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find(o.password), std::string::npos) << err.Text();

  // An empty channel list is an error too, even on a client with the right password.
  auto [none, nerr] = client_->Subscribe({}, [](auto, auto) {});
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(nerr);
}

TEST_F(RedisSubscriberTest, CloseUnsubscribesAndJoins) {
  Inbox inbox;
  auto sub = Subscribe({"ev:close"}, inbox);
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(srv().Subscribers("ev:close"), 1);
  sub->Close();
  // The server drops the subscription in its own time after Close returns, so this polls.
  EXPECT_TRUE(Eventually([&] { return srv().Subscribers("ev:close") == 0; }));
  sub->Close();  // twice is harmless
  EXPECT_EQ(client_->Publish("ev:close", "late").first, 0);
  EXPECT_TRUE(inbox.Items().empty());
}

TEST_F(RedisSubscriberTest, HandlerMayCloseItsSubscriber) {
  // The handler needs a pointer that exists only once Subscribe has returned. It is set before the
  // first Publish, so no message can find it null.
  Subscriber* self = nullptr;
  std::atomic<int> calls{0};
  auto [sub, err] = client_->Subscribe({"ev:self"}, [&](auto, auto) {
    ++calls;
    self->Close();
  });
  ASSERT_FALSE(err);
  self = sub.get();
  ASSERT_EQ(client_->Publish("ev:self", "1").first, 1);
  ASSERT_TRUE(Eventually([&] { return srv().Subscribers("ev:self") == 0; }));
  EXPECT_EQ(calls.load(), 1);
  sub.reset();  // joins the finished thread
}

TEST_F(RedisSubscriberTest, ThrowingHandlerDoesNotEndTheSubscription) {
  Inbox inbox;
  auto [sub, err] = client_->Subscribe({"ev:throw"}, [&](auto ch, auto payload) {
    if (payload == "bad") throw std::runtime_error("cannot decode");
    inbox.Push(ch, payload);
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(client_->Publish("ev:throw", "bad").first, 1);
  ASSERT_EQ(client_->Publish("ev:throw", "good").first, 1);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Items()[0].second, "good");
  // Still 1: the exception was contained without a reconnect, which would have raised the count.
  EXPECT_EQ(sub->Subscriptions(), 1u);
}

}  // namespace
}  // namespace sharesrv::redis
