#include "internal/utils/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace sharesrv::utils {
namespace {

TEST(UUID, FormAndVersion) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = UUID();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << id;                                          // version
    EXPECT_NE(std::string("4567").find(id[16]), std::string::npos) << id;  // top bits 0, 1
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace sharesrv::utils
