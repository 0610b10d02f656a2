#include "internal/utils/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

// The generator keeps state per thread: threads started together must not
// repeat each other's identifiers.
TEST(UUID, DistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 500;
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(UUID());
      std::lock_guard lock(mu);
      for (auto& id : mine) {
        EXPECT_EQ(id.size(), 32u);
        seen.insert(std::move(id));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace sharesrv::utils
