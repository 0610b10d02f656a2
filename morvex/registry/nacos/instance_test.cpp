/*
 * Checks how replies from Nacos and "ip:port" texts are read, with literal inputs and no server.
 * One reply with four hosts covers the members and their defaults, and tables cover empty,
 * malformed and overflowing input. Instance lists and beat codes are expected to report bad input
 * as an error, whereas ParseAddr returns no error and shows a failure through an empty ip or port
 * 0.
 */
#include "morvex/registry/nacos/instance.h"

#include <gtest/gtest.h>

#include "morvex/registry/nacos/registry.h"

namespace morvex::nacos {
namespace {

// Each host covers one situation: all members present, only the older flag, both flags in
// conflict, and no flags at all.
TEST(ParseInstanceList, ReadsHostsAndTheirFlags) {
  auto [hosts, err] = ParseInstanceList(R"({"name":"DEFAULT_GROUP@@merchant","hosts":[
    {"ip":"10.0.0.5","port":9000,"weight":10.0,"healthy":true,"enabled":true,"ephemeral":true,
     "clusterName":"DEFAULT","metadata":{"zone":"a","n":1}},
    {"ip":"10.0.0.6","port":9001,"valid":true,"enabled":false},
    {"ip":"10.0.0.7","port":9002,"healthy":false,"valid":true},
    {"ip":"10.0.0.8","port":9003}
  ]})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(hosts.size(), 4u);
  EXPECT_EQ(hosts[0].ip, "10.0.0.5");
  EXPECT_EQ(hosts[0].port, 9000u);
  EXPECT_EQ(hosts[0].weight, 10.0);
  EXPECT_TRUE(hosts[0].valid);
  EXPECT_TRUE(hosts[0].enabled);
  EXPECT_EQ(hosts[0].clusterName, "DEFAULT");
  // The member "n" is a number and is dropped without failing the host.
  EXPECT_EQ(hosts[0].metadata, (std::map<std::string, std::string>{{"zone", "a"}}));
  EXPECT_TRUE(hosts[1].valid);  // older servers say "valid"
  EXPECT_FALSE(hosts[1].enabled);
  EXPECT_FALSE(hosts[2].valid);   // "healthy" wins over "valid"
  EXPECT_TRUE(hosts[3].enabled);  // defaults
  EXPECT_FALSE(hosts[3].valid);
}

// The accepted bodies all stand for a service without instances, so success must come with an
// empty list. The rejected ones range from text that is not JSON to single members of the wrong
// kind.
TEST(ParseInstanceList, EmptyAndMalformedReplies) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"x","hosts":[]})", true},
      {R"({"name":"x"})", true},
      {R"({"hosts":null})", true},
      {"", false},
      {"[]", false},
      {"ok", false},
      {R"({"hosts":{}})", false},
      {R"({"hosts":[1]})", false},
      {R"({"hosts":[{"port":1}]})", false},
      {R"({"hosts":[{"ip":"a"}]})", false},
      {R"({"hosts":[{"ip":"a","port":70000}]})", false},
      {R"({"hosts":[{"ip":"a","port":-1}]})", false},
      {R"({"hosts":[{"ip":"a","port":1.5}]})", false},
      {R"({"hosts":[{"ip":"a","port":1,"enabled":"yes"}]})", false},
      {R"({"hosts":[{"ip":"a","port":1,"weight":"10"}]})", false},
      {R"({"hosts":[)", false},
  };
  for (const auto& c : cases) {
    auto [hosts, err] = ParseInstanceList(c.body);
    EXPECT_EQ(!err, c.ok) << c.body << ": " << err.Text();
    if (c.ok) {
      EXPECT_TRUE(hosts.empty()) << c.body;
    } else {
      // The prefix must be the same whether the JSON parser or a later check refused the body.
      EXPECT_TRUE(err.Text().starts_with("nacos: bad instance list")) << err.Text();
    }
  }
}

TEST(ParseBeatCode, ReadsTheCode) {
  EXPECT_EQ(ParseBeatCode(R"({"clientBeatInterval":5000,"code":10200})").first, 10200);
  EXPECT_EQ(ParseBeatCode(R"({"code":20404,"lightBeatEnabled":true})").first, 20404);
  // A code in quotes or with a fraction counts as missing, just like an object without one.
  for (const char* bad : {"", "ok", "{}", R"({"code":"20404"})", R"({"code":1.5})", "[1]"}) {
    EXPECT_TRUE(ParseBeatCode(bad).second) << bad;
  }
}

// Only text with exactly one colon is split; with none or several, as in "::1:9000", both parts
// stay empty. After a split the ip is kept even when the port cannot be read. The port is bounded
// by 64 bits, not by 65535: 18446744073709551615 is the largest value and passes, while twenty
// nines overflow and give 0.
TEST(ParseAddr, SplitsAtEveryColon) {
  struct Case {
    std::string addr, ip;
    uint64_t port;
  };
  const Case cases[] = {
      {"10.0.0.5:9000", "10.0.0.5", 9000},
      {":9000", "", 9000},
      {"10.0.0.5", "", 0},
      {"10.0.0.5:x", "10.0.0.5", 0},
      {"10.0.0.5:", "10.0.0.5", 0},
      {"10.0.0.5:90a", "10.0.0.5", 0},
      {"10.0.0.5:-1", "10.0.0.5", 0},
      {"10.0.0.5:99999999999999999999", "10.0.0.5", 0},
      {"10.0.0.5:18446744073709551615", "10.0.0.5", 18446744073709551615ull},
      {"::1:9000", "", 0},
      {"a:1:2", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    Addr a = ParseAddr(c.addr);
    EXPECT_EQ(a.ip, c.ip) << c.addr;
    EXPECT_EQ(a.port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace morvex::nacos
