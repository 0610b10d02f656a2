#include "internal/utils/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace sharesrv::utils {
namespace {

// The host's interfaces are whatever they are; the answer is either empty or
// a dotted IPv4 address outside 127.0.0.0/8, and stable between calls.
TEST(GetInternalIP, EmptyOrNonLoopbackIPv4) {
  std::string ip = GetInternalIP();
  EXPECT_EQ(GetInternalIP(), ip);
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_NE(ntohl(a.s_addr) >> 24, 127u) << ip;
}

}  // namespace
}  // namespace sharesrv::utils
