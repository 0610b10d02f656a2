/*
 * Runs the prop link against a test PropServer on the loopback address and checks the outcomes,
 * the log texts and what reached the server. The client under test is the library's process-wide
 * default, so the fixture resets it around each test, and a test connects through ConnPropSrv
 * before it expects a grant to succeed. The server's reply code, its silence and its closing of
 * connections steer the client into the different outcomes.
 */
#include "internal/share/proplink/prop_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/log/testing.h"
#include "plinto/prop/client.h"
#include "testing/propsrv/propsrv.h"

namespace sharesrv::share {
namespace {

bool Logged(const log::CaptureForTest& cap, std::string_view text) {
  for (const auto& l : cap.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class PropLink : public ::testing::Test {
 protected:
  void SetUp() override { plinto::prop::ResetDefaultClientForTest(); }
  void TearDown() override { plinto::prop::ResetDefaultClientForTest(); }
};

TEST_F(PropLink, ServiceDownAtStart) {
  testing::PropServer probe;
  // Start returns an error, so false means success. The probe is started and stopped only to learn
  // a port on which nothing listens any more.
  ASSERT_FALSE(probe.Start());
  int port = probe.Port();
  probe.Stop();
  log::CaptureForTest cap;
  ConnPropSrv(PropServerSettings{"127.0.0.1", port, 1});
  EXPECT_TRUE(
      Logged(cap, "prop InitClient err:failed to dial addr: 127.0.0.1:" + std::to_string(port)));

  // The service stays without a client: grants fail at once, even once the
  // prop service is up.
  testing::PropServer srv;
  // The same port as the failed dial, so a client that reconnected by itself would be noticed.
  ASSERT_FALSE(srv.Start(port));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OpDataXX(7, "award", {{1001, 5}, {1002, 1}}, {"a", "b"}, 0));
  // Far below the request time-out of 1 s, which shows that the call fails without waiting for the
  // network.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(
      Logged(cap,
             "propClient OpDataXX fali: optype:award userid:7 awards:map[1001:5 1002:1] ext:[a b] "
             "err:client has closed"));
  EXPECT_EQ(srv.ActionCount(), 0u);
}

TEST_F(PropLink, MissingSection) {
  log::CaptureForTest cap;
  ConnPropSrv(std::nullopt);
  EXPECT_TRUE(Logged(cap, "prop InitClient panic:configuration section prop_server is missing"));
  EXPECT_FALSE(OpDataXX(1, "award", {{1, 1}}, {}, 0));
}

TEST_F(PropLink, Grants) {
  testing::PropServer srv;
  ASSERT_FALSE(srv.Start());
  ConnPropSrv(PropServerSettings{"127.0.0.1", srv.Port(), 2});
  // Four ext texts go in and three arrive: the last is dropped and the grant still succeeds.
  EXPECT_TRUE(OpDataXX(9, "award", {{1001, 5}}, {"x", "y", "z", "dropped"}, 0));
  auto got = srv.Actions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ext, (std::vector<std::string>{"x", "y", "z"}));
  srv.SetCode(7);
  EXPECT_TRUE(OpDataXX(9, "award", {{1001, 5}}, {}, 0));
  srv.SetCode(4);
  // Capturing starts after the successful grants, so the text can only come from the refused one.
  log::CaptureForTest cap;
  EXPECT_FALSE(OpDataXX(9, "award", {{1001, 5}}, {}, 0));
  EXPECT_TRUE(Logged(cap, "err:data overflow"));
}

TEST_F(PropLink, GrantOutcomes) {
  testing::PropServer srv;
  ASSERT_FALSE(srv.Start());
  ConnPropSrv(PropServerSettings{"127.0.0.1", srv.Port(), 1});
  struct Case {
    int8_t code;
    GrantOutcome want;
  };
  // Covers both ends of the refused range, 1 and 6, and the codes just past it: 7 is granted, 8 is
  // unknown.
  const Case cases[] = {
      {0, GrantOutcome::kGranted}, {7, GrantOutcome::kGranted}, {1, GrantOutcome::kRefused},
      {4, GrantOutcome::kRefused}, {6, GrantOutcome::kRefused}, {8, GrantOutcome::kUnknown},
      {9, GrantOutcome::kUnknown},
  };
  for (const auto& c : cases) {
    srv.SetCode(c.code);
    EXPECT_EQ(OpData(9, "award", {{15, 5}}, {}, 0), c.want) << int(c.code);
  }
  // With the server granting again, only the eleven props can cause the refusal.
  srv.SetCode(0);
  std::map<int32_t, int64_t> eleven;
  for (int i = 0; i < 11; ++i) eleven[i] = 1;
  EXPECT_EQ(OpData(9, "award", eleven, {}, 0), GrantOutcome::kRefused);  // never sent

  // The connection lost while the request waits: it may have been applied.
  srv.SetSilent(true);
  std::thread closer([&] {
    // The seven table cases each reached the server and the eleven props did not, so the eighth
    // action is the grant below. Waiting for it ensures that the connection is cut after the
    // request arrived; cut earlier, the request could count as unsent and be refused.
    ASSERT_TRUE(srv.WaitFor([&] { return srv.ActionCount() >= 8; }, std::chrono::seconds(5)));
    srv.CloseConnections();
  });
  EXPECT_EQ(OpData(9, "award", {{15, 5}}, {}, 0), GrantOutcome::kUnknown);
  closer.join();
  // Lost now and not yet reconnected: nothing leaves the process.
  EXPECT_EQ(OpData(9, "award", {{15, 5}}, {}, 0), GrantOutcome::kRefused);
}

TEST_F(PropLink, GrantTimeoutIsUnknown) {
  testing::PropServer srv;
  ASSERT_FALSE(srv.Start());
  ConnPropSrv(PropServerSettings{"127.0.0.1", srv.Port(), 1});
  // The server takes the request but never answers, so the time-out of 1 s ends the call and the
  // outcome stays open.
  srv.SetSilent(true);
  EXPECT_EQ(OpData(9, "award", {{15, 5}}, {}, 0), GrantOutcome::kUnknown);
  plinto::prop::ResetDefaultClientForTest();
  EXPECT_EQ(OpData(9, "award", {{15, 5}}, {}, 0), GrantOutcome::kRefused);  // no client at all
}

}  // namespace
}  // namespace sharesrv::share
