#include "internal/share/app/doc_host.h"

#include <gtest/gtest.h>

namespace sharesrv::share {
namespace {

TEST(DocumentHost, ListenAddressWhenBoundToOneElseTheInternalAddress) {
  struct Case {
    const char* listen;
    const char* want;
  } cases[] = {
      {"", "10.1.2.3:9091"},
      {"0.0.0.0", "10.1.2.3:9091"},
      {"::", "10.1.2.3:9091"},
      {"0::0", "10.1.2.3:9091"},
      {"127.0.0.1", "127.0.0.1:9091"},
      {"192.168.7.20", "192.168.7.20:9091"},
      {"::1", "[::1]:9091"},
      {"2001:db8:0::5", "[2001:db8::5]:9091"},
      {"not-an-address", "10.1.2.3:9091"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DocumentHost(c.listen, "10.1.2.3", 9091), c.want) << c.listen;
}

}  // namespace
}  // namespace sharesrv::share
