#include "internal/utils/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <vector>

namespace sharesrv::utils {
namespace {

// Builds interface addresses from their text: "a.b.c.d" as IPv4, anything
// with a colon as IPv6, "-" as an entry without an address, "pkt" as a
// link-layer entry.
class Addrs {
 public:
  Addrs(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) {
      if (t == "-") {
        list_.push_back(nullptr);
      } else if (t == "pkt") {
        auto& sa = store_.emplace_back(sockaddr_storage{});
        sa.ss_family = AF_PACKET;
        list_.push_back(reinterpret_cast<const sockaddr*>(&sa));
      } else if (t.find(':') != std::string::npos) {
        auto& ss = store_.emplace_back(sockaddr_storage{});
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, t.c_str(), &a6->sin6_addr), 1) << t;
        list_.push_back(reinterpret_cast<const sockaddr*>(&ss));
      } else {
        auto& ss = store_.emplace_back(sockaddr_storage{});
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, t.c_str(), &a4->sin_addr), 1) << t;
        list_.push_back(reinterpret_cast<const sockaddr*>(&ss));
      }
    }
  }
  Addrs(const Addrs&) = delete;  // the list points into the store
  Addrs& operator=(const Addrs&) = delete;
  const std::vector<const sockaddr*>& list() const { return list_; }

 private:
  std::deque<sockaddr_storage> store_;  // stable addresses
  std::vector<const sockaddr*> list_;
};

TEST(ChooseInternalIP, FirstNonLoopbackIPv4FormWins) {
  struct Case {
    const char* what;
    Addrs addrs;
    std::string want;
  };
  const Case cases[] = {
      {"empty list", {}, ""},
      {"first of two wins", {"10.0.0.5", "192.168.1.7"}, "10.0.0.5"},
      {"loopback skipped", {"127.0.0.1", "10.1.2.3"}, "10.1.2.3"},
      {"all of 127/8 is loopback", {"127.255.0.9", "172.16.0.1"}, "172.16.0.1"},
      {"only loopback", {"127.0.0.1", "::1"}, ""},
      {"plain IPv6 has no IPv4 form", {"fe80::1", "2001:db8::7", "10.9.8.7"}, "10.9.8.7"},
      {"mapped IPv4 accepted, dotted", {"::1", "::ffff:10.20.30.40", "10.0.0.1"}, "10.20.30.40"},
      {"mapped loopback skipped", {"::ffff:127.0.0.1", "192.0.2.1"}, "192.0.2.1"},
      {"entries without an address or of other families skipped",
       {"-", "pkt", "198.51.100.4"},
       "198.51.100.4"},
      {"nothing qualifies", {"-", "pkt", "2001:db8::1"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseInternalIP(c.addrs.list()), c.want) << c.what;
  }
}

// On the host itself the answer is whatever its interfaces give, but it is
// stable and of the chosen form.
TEST(GetInternalIP, StableAndNeverLoopback) {
  std::string ip = GetInternalIP();
  EXPECT_EQ(GetInternalIP(), ip);
  if (ip.empty()) return;
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_NE(ntohl(a.s_addr) >> 24, 127u) << ip;
}

}  // namespace
}  // namespace sharesrv::utils
