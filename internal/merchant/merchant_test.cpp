/*
 * Drives the merchant lookup against a merchant service run by the test itself, so that a call
 * passes through the registry, the client and a real reply. The fixture starts the registry; Serve
 * then starts the service, loads the configuration and makes the client, in that order. The tests
 * follow one merchant's record from a good answer, through later failures, to the fallback, and
 * check the warnings logged on the way.
 */
#include "internal/merchant/merchant.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "internal/errs/errs.h"
#include "pkg/log/testing.h"
#include "testing/platform/platform.h"
#include "testing/platform/registry_env.h"

namespace sharesrv::merchant {
namespace {

using namespace std::chrono_literals;

pb::MchInfo Record(const std::string& name, const std::string& secret, bool only_success) {
  pb::MchInfo m;
  m.set_id(11);
  m.set_name(name);
  m.set_secret(secret);
  m.set_only_success(only_success);
  m.set_notify_endpoint("https://notify.example/cb");
  return m;
}

// An empty `mch_srv` is passed on as it is, which leaves the choice of the default name to Init.
errors::Error LoadMchSrv(const std::string& mch_srv) {
  auto server = std::make_shared<config::EntityServer>();
  auto log = std::make_shared<config::EntityLog>();
  log->Level = "debug";
  server->Log = log;
  server->MchSrv = mch_srv;
  config::EntityConf conf;
  conf.Server = server;
  return config::LoadConfig(conf);
}

// Matches the raw JSON text of a line. The closing quote after `msg` keeps a longer message with
// the same beginning from counting.
int Warnings(const log::CaptureForTest& cap, const std::string& msg) {
  int n = 0;
  for (const auto& l : cap.Lines()) {
    if (l.find("\"lv\":\"warn\"") != std::string::npos &&
        l.find("\"msg\":\"" + msg + "\"") != std::string::npos)
      ++n;
  }
  return n;
}

class MerchantLookup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(env.Start()); }
  // Kept records and the configuration outlive the fixture; without the reset, "1001" from one
  // test could be answered from memory in the next.
  void TearDown() override {
    ResetForTest();
    config::ResetForTest();
  }
  // Serves `mch` under its name and makes the lookup from the configuration,
  // with a bound wide enough for a loaded run to get the service's answers.
  void Serve(testkit::MerchantStandIn& mch, const std::string& mch_srv) {
    ASSERT_FALSE(mch.Start());
    // The client finds instances through the registry, so a lookup made before the listing could
    // fail for want of an instance.
    ASSERT_TRUE(env.WaitListed(mch.Name(), 1));
    ASSERT_FALSE(LoadMchSrv(mch_srv));
    Init();
    SetLookupTimeoutForTest(10s);
  }
  testkit::NacosEnv env;
};

TEST_F(MerchantLookup, AnswerThenLastGoodRecordWhileTheServiceFails) {
  testkit::MerchantStandIn mch;
  mch.Put(Record("1001", "s1", true));
  Serve(mch, "");
  EXPECT_EQ(RPCGetMchInfo(), "mchsrv.GetMchInfo");

  auto [info, err] = GetMch("1001");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(info.secret(), "s1");
  EXPECT_TRUE(info.only_success());
  EXPECT_EQ(info.notify_endpoint(), "https://notify.example/cb");

  // A later answer replaces the kept record.
  mch.Put(Record("1001", "s2", false));
  ASSERT_EQ(GetMch("1001").first.secret(), "s2");

  // Failures ride on the kept record at the lookup's own bound.
  SetLookupTimeoutForTest(kLookupTimeout);
  // Starts after the good lookups, so the count begins with the first fault.
  log::CaptureForTest cap;
  // `off` undoes `on`, so each pass meets one fault alone.
  struct Fault {
    const char* name;
    std::function<void()> on, off;
  };
  // The 400 ms delay is twice the lookup's 200 ms bound and also past the 350 ms checked below, so
  // a lookup that waited for the answer would be noticed.
  const Fault faults[] = {
      {"error", [&] { mch.FailWith("db down"); }, [&] { mch.FailWith(""); }},
      {"slow", [&] { mch.SetDelay(400ms); }, [&] { mch.SetDelay(0ms); }},
      {"gone",
       [&] {
         mch.Stop();
         ASSERT_TRUE(env.WaitListed("mchsrv", 0));
       },
       [&] {
         ASSERT_FALSE(mch.Start());
         ASSERT_TRUE(env.WaitListed("mchsrv", 1));
       }},
  };
  int warned = 0;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    f.on();
    auto start = std::chrono::steady_clock::now();
    auto [kept, kerr] = GetMch("1001");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
    ASSERT_FALSE(kerr) << kerr.Text();
    EXPECT_EQ(kept.secret(), "s2");
    EXPECT_FALSE(kept.only_success());
    // The count runs on over all passes: each adds two warnings, so this line expects 1, then 3,
    // then 5.
    EXPECT_EQ(Warnings(cap, "RPC ERROR: mchsrv.GetMchInfo"), ++warned);

    // A merchant never seen has nothing to fall back on.
    auto [none, nerr] = GetMch("2002");
    EXPECT_TRUE(errors::Is(nerr, errs::RPC)) << nerr.Text();
    EXPECT_EQ(none.secret(), "");
    ++warned;
    f.off();
  }
}

TEST_F(MerchantLookup, UnknownMerchantFailsWithTheServiceText) {
  testkit::MerchantStandIn mch;
  Serve(mch, "");
  auto [info, err] = GetMch("3003");
  EXPECT_TRUE(errors::Is(err, errs::RPC));
  // The service's own text comes first and that of the wrapped errs::RPC last.
  EXPECT_EQ(err.Text(), "merchant 3003 not found: rpc failed");
}

TEST_F(MerchantLookup, ConfiguredServiceName) {
  testkit::MerchantStandIn pay("pay");
  pay.Put(Record("m-9", "k9", true));
  Serve(pay, "pay");
  EXPECT_EQ(RPCGetMchInfo(), "pay.GetMchInfo");
  EXPECT_EQ(RPCGetAppList(), "pay.GetAppList");
  EXPECT_EQ(RPCGetChannelList(), "pay.GetChannelList");
  ASSERT_EQ(GetMch("m-9").first.secret(), "k9");
  EXPECT_EQ(pay.Lookups(), std::vector<std::string>{"m-9"});

  pay.FailWith("busy");
  log::CaptureForTest cap;
  EXPECT_EQ(GetMch("m-9").first.secret(), "k9");
  EXPECT_EQ(Warnings(cap, "RPC ERROR: pay.GetMchInfo"), 1);
}

}  // namespace
}  // namespace sharesrv::merchant
