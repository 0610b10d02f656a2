#include "testing/platform/platform.h"

#include <gtest/gtest.h>

#include <fstream>

#include "morvex/client.h"
#include "morvex/errors.h"
#include "testing/harness/process.h"
#include "testing/harness/wait.h"
#include "testing/platform/registry_env.h"

namespace sharesrv::testkit {
namespace {

using namespace std::chrono_literals;
using plinto::RPCBody;
namespace protocol = plinto::protocol;

// Lookups go by name; the fixed id is not asserted on.
pb::MchInfo Merchant(const std::string& name, const std::string& secret, bool only_success) {
  pb::MchInfo m;
  m.set_id(7);
  m.set_name(name);
  m.set_secret(secret);
  m.set_only_success(only_success);
  return m;
}

// A test body starts with merchant 1001 stored and one listed instance of each service. A failed
// ASSERT in SetUp keeps the body from running.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env.Start());
    mch.Put(Merchant("1001", "s3cret", true));
    ASSERT_FALSE(mch.Start());
    ASSERT_FALSE(zarn.Start());
    ASSERT_FALSE(rel.Start());
    // The registry is polled, so a service that has started may not be visible yet, and the client
    // needs it listed before it can call.
    ASSERT_TRUE(env.WaitListed("mchsrv", 1));
    ASSERT_TRUE(env.WaitListed("zarn", 1));
    ASSERT_TRUE(env.WaitListed("quelt_relation", 1));
  }
  morvex::Context Ctx() { return morvex::WithTimeout(morvex::Background(), 2s); }

  NacosEnv env;
  MerchantStandIn mch;
  ZarnStandIn zarn;
  RelationStandIn rel;
  morvex::Client client;
};

TEST_F(StandIns, RegisterAtLoopbackAndRecordDecodedCalls) {
  auto listed = env.nacos.Instances("zarn");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ip, "127.0.0.1");
  EXPECT_EQ(listed[0].port, zarn.Port());

  RPCBody<protocol::ArgSLS> row;
  row.msg.Table = "share";
  row.msg.Data = {{"action", "getdata"}, {"mch_id", "1001"}};
  RPCBody<protocol::ReplyCommon> reply;
  ASSERT_FALSE(client.Call(Ctx(), "zarn.InsertSLS", row, &reply));
  RPCBody<protocol::ArgAddUserRelation> relation;
  relation.msg.UserID = 5;
  relation.msg.FriendID = 6;
  relation.msg.Event = "fission";
  ASSERT_FALSE(client.Call(Ctx(), "zarn.AddUserRelation", relation, &reply));
  ASSERT_EQ(zarn.Rows().size(), 1u);
  EXPECT_EQ(zarn.Rows()[0].Table, "share");
  EXPECT_EQ(zarn.Rows()[0].Data, row.msg.Data);
  ASSERT_EQ(zarn.Relations().size(), 1u);
  EXPECT_EQ(zarn.Relations()[0].Event, "fission");

  pb::UserFriend uf;
  // 1 << 40 does not fit in 32 bits, so a uid narrowed on the way would fail the check below.
  uf.set_uid(1ull << 40);
  uf.add_friend_ids(3);
  uf.set_event(9);
  pb::ReplyCommon rc;
  ASSERT_FALSE(
      client.Call(morvex::SetMeta(Ctx(), "appid", "wxapp"), "quelt_relation.AddFriend", uf, &rc));
  ASSERT_EQ(rel.Friends().size(), 1u);
  EXPECT_EQ(rel.Friends()[0].arg.uid(), 1ull << 40);
  EXPECT_EQ(rel.Friends()[0].appid, "wxapp");

  pb::ArgMch arg;
  arg.set_name("1001");
  pb::MchInfo info;
  ASSERT_FALSE(client.Call(Ctx(), "mchsrv.GetMchInfo", arg, &info));
  EXPECT_EQ(info.secret(), "s3cret");
  EXPECT_TRUE(info.only_success());
  arg.set_name("1002");
  // service_error tells an error the service answered with from a call that did not get through.
  auto res = client.CallWithResult(Ctx(), "mchsrv.GetMchInfo", arg, &info);
  EXPECT_TRUE(res.service_error);
  EXPECT_EQ(res.err.Text(), "merchant 1002 not found");
  EXPECT_EQ(mch.Lookups(), (std::vector<std::string>{"1001", "1002"}));
}

// Under load the record stays bounded: the last calls of each method are
// kept in order, every call is counted.
TEST_F(StandIns, RecordKeepsTheLastCallsAndCountsAll) {
  for (ServiceStandIn* s : std::initializer_list<ServiceStandIn*>{&mch, &zarn, &rel}) s->SetKeep(3);
  RPCBody<protocol::ReplyCommon> reply;
  for (int i = 0; i < 8; ++i) {
    RPCBody<protocol::ArgSLS> row;
    row.msg.Table = "t" + std::to_string(i);
    ASSERT_FALSE(client.Call(Ctx(), "zarn.InsertSLS", row, &reply));
  }
  RPCBody<protocol::ArgAddUserRelation> relation;
  relation.msg.Event = "fission";
  ASSERT_FALSE(client.Call(Ctx(), "zarn.AddUserRelation", relation, &reply));
  std::vector<std::string> tables;
  for (const auto& r : zarn.Rows()) tables.push_back(r.Table);
  // Rows t0 to t7 with a bound of 3 leave the last three.
  EXPECT_EQ(tables, (std::vector<std::string>{"t5", "t6", "t7"}));
  // The bound is per method, so the relation pushes out no row, while Calls adds both methods up:
  // 8 + 1 = 9.
  EXPECT_EQ(zarn.Relations().size(), 1u);
  EXPECT_EQ(zarn.Calls(), 9u);

  pb::ReplyCommon rc;
  for (uint64_t uid = 1; uid <= 5; ++uid) {
    pb::UserFriend uf;
    uf.set_uid(uid);
    ASSERT_FALSE(client.Call(Ctx(), "quelt_relation.AddFriend", uf, &rc));
  }
  ASSERT_EQ(rel.Friends().size(), 3u);
  // Uids 1 to 5 leave 3, 4 and 5, so the oldest kept is 3.
  EXPECT_EQ(rel.Friends()[0].arg.uid(), 3u);
  EXPECT_EQ(rel.FriendCount(), 5u);

  pb::MchInfo info;
  // Only 1001 exists. The results are ignored because a lookup is recorded whether or not it finds
  // a merchant.
  for (const char* name : {"1001", "a", "b", "c"}) {
    pb::ArgMch arg;
    arg.set_name(name);
    (void)client.CallWithResult(Ctx(), "mchsrv.GetMchInfo", arg, &info);
  }
  EXPECT_EQ(mch.Lookups(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mch.LookupCount(), 4u);

  // A smaller bound drops the oldest at once.
  zarn.SetKeep(1);
  ASSERT_EQ(zarn.Rows().size(), 1u);
  EXPECT_EQ(zarn.Rows()[0].Table, "t7");
  EXPECT_EQ(zarn.Calls(), 9u);
}

TEST(Recent, KeepsTheNewestUpToItsBound) {
  struct Case {
    size_t keep;
    int added;
    std::vector<int> want;
  } cases[] = {
      {3, 0, {}}, {3, 2, {0, 1}}, {3, 3, {0, 1, 2}}, {3, 7, {4, 5, 6}}, {1, 4, {3}}, {0, 4, {}},
  };
  // With a bound of 3 and seven items, 0 to 6 go in and 4, 5, 6 stay. A bound of 0 keeps nothing,
  // yet Total still reaches 4.
  for (const auto& c : cases) {
    Recent<int> r(c.keep);
    for (int i = 0; i < c.added; ++i) r.Add(i);
    EXPECT_EQ(r.Items(), c.want) << c.keep << " " << c.added;
    EXPECT_EQ(r.Total(), static_cast<size_t>(c.added));
  }
  // The default bound holds too.
  Recent<int> d;
  for (int i = 0; i < 2500; ++i) d.Add(i);
  const auto items = d.Items();
  ASSERT_EQ(items.size(), Recent<int>::kDefaultKeep);
  // 2500 added with 1000 kept puts item 1500 at the front.
  EXPECT_EQ(items.front(), 2500 - static_cast<int>(Recent<int>::kDefaultKeep));
  EXPECT_EQ(items.back(), 2499);
}

TEST_F(StandIns, FailDelayAndGoAway) {
  pb::ArgMch arg;
  arg.set_name("1001");
  pb::MchInfo info;
  mch.FailWith("merchant store down");
  auto res = client.CallWithResult(Ctx(), "mchsrv.GetMchInfo", arg, &info);
  EXPECT_TRUE(res.service_error);
  EXPECT_EQ(res.err.Text(), "merchant store down");
  mch.FailWith("");

  mch.SetDelay(300ms);
  auto start = std::chrono::steady_clock::now();
  // The client gives up after 100 ms while the answer is due after 300 ms. Returning in under 250
  // ms shows that the deadline ended the call, not the late answer.
  auto err = client.Call(morvex::WithTimeout(morvex::Background(), 100ms), "mchsrv.GetMchInfo", arg,
                         &info);
  EXPECT_EQ(err, morvex::ErrClientRequestTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  mch.SetDelay(0ms);

  int port = zarn.Port();
  zarn.Stop();
  // The client's view of the registry has to empty first; until then a call could still be sent to
  // the closed port.
  ASSERT_TRUE(env.WaitListed("zarn", 0));
  RPCBody<protocol::ArgSLS> row;
  row.msg.Table = "share";
  auto [call, gerr] =
      client.Go(Ctx(), "zarn.InsertSLS", row, std::make_shared<RPCBody<protocol::ReplyCommon>>());
  EXPECT_EQ(gerr, morvex::ErrServiceListEmpty);

  // Back on the same port.
  ASSERT_FALSE(zarn.Start());
  EXPECT_EQ(zarn.Port(), port);
  ASSERT_TRUE(env.WaitListed("zarn", 1));
  RPCBody<protocol::ReplyCommon> reply;
  EXPECT_FALSE(client.Call(Ctx(), "zarn.InsertSLS", row, &reply));
}

TEST(PlatformStandInProcess, ServesFixtureAndPrintsCalls) {
  NacosEnv env;
  ASSERT_FALSE(env.Start());
  std::string dir = MakeTempDir("platform-standin");
  std::string fixture = dir + "/mch.jsonl";
  {
    std::ofstream out(fixture);
    // The second newline leaves a blank line, which the fixture reader has to skip.
    out << R"({"id":3,"name":"pay-1","secret":"k","only_success":true})"
        << "\n\n";
  }
  std::string log = dir + "/out.log";
  ChildProcess proc;
  ASSERT_TRUE(proc.Start(
      {PLATFORM_STANDIN_BIN, "--nacos", "127.0.0.1:" + std::to_string(env.nacos.port()),
       "--services", "merchant,relation", "--merchant-name", "pay", "--fixture", fixture},
      log));
  ASSERT_TRUE(env.WaitListed("pay", 1)) << ReadFile(log);
  ASSERT_TRUE(env.WaitListed("quelt_relation", 1)) << ReadFile(log);
  // Only merchant and relation were asked for, so zarn must stay unlisted.
  EXPECT_TRUE(env.nacos.Instances("zarn").empty());

  morvex::Client client;
  pb::ArgMch arg;
  arg.set_name("pay-1");
  pb::MchInfo info;
  ASSERT_FALSE(
      client.Call(morvex::WithTimeout(morvex::Background(), 2s), "pay.GetMchInfo", arg, &info));
  EXPECT_EQ(info.secret(), "k");
  // The child writes its log in its own time, so the line is polled for rather than read once
  // after the reply.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(log).find(R"(pay.GetMchInfo {"name":"pay-1"})") != std::string::npos;
  })) << ReadFile(log);

  // A stop deregisters.
  proc.Stop();
  EXPECT_TRUE(env.WaitListed("pay", 0));
  client.Close();
  RemoveTree(dir);
}

// A registry address outside loopback must make the program print its usage and exit by itself.
TEST(PlatformStandInProcess, RefusesAnotherHost) {
  std::string dir = MakeTempDir("platform-standin");
  ChildProcess proc;
  ASSERT_TRUE(proc.Start({PLATFORM_STANDIN_BIN, "--nacos", "10.1.2.3:8848"}, dir + "/out.log"));
  EXPECT_TRUE(WaitUntil([&] { return !proc.Running(); }));
  EXPECT_NE(ReadFile(dir + "/out.log").find("usage:"), std::string::npos);
  RemoveTree(dir);
}

}  // namespace
}  // namespace sharesrv::testkit
