/*
 * Checks that the pool hands back the same storage emptied, that its per-buffer, count and
 * total-byte limits hold, and that threads can share it. Each test builds its own Pool, so the
 * counts start from zero.
 */
#include "morvex/util/bufferpool/bufferpool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morvex::bufferpool {
namespace {

TEST(Pool, ReusesEmptiedBuffers) {
  Pool pool;
  auto buf = pool.Get();
  buf->append("frame bytes");
  // The address is stable even if these few bytes sit inside the string object, because the pool
  // passes on the object itself by pointer.
  const char* data = buf->data();
  pool.Put(std::move(buf));
  EXPECT_EQ(pool.Kept(), 1u);

  auto again = pool.Get();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(again->data(), data);  // the same storage came back
  EXPECT_EQ(pool.Kept(), 0u);
}

TEST(Pool, ReleasesOversizedAndSurplusBuffers) {
  Pool pool;
  auto big = pool.Get();
  big->resize(Pool::kMaxKeptCapacity + 1);
  pool.Put(std::move(big));
  pool.Put(nullptr);
  EXPECT_EQ(pool.Kept(), 0u);

  std::vector<std::unique_ptr<Buffer>> many;
  // Fresh strings have almost no capacity, so the count limit is reached long before the byte
  // limit: 4,106 are offered and 4,096 stay.
  for (size_t i = 0; i < Pool::kMaxKept + 10; i++) many.push_back(std::make_unique<Buffer>());
  for (auto& b : many) pool.Put(std::move(b));
  EXPECT_EQ(pool.Kept(), Pool::kMaxKept);
}

// A burst of large frames leaves at most kMaxKeptBytes behind, and what Get
// hands out again no longer counts.
TEST(Pool, KeepsABoundedTotal) {
  Pool pool;
  std::vector<std::unique_ptr<Buffer>> burst;
  for (int i = 0; i < 100; i++) {
    auto b = pool.Get();
    b->resize(Pool::kMaxKeptCapacity);  // 100 MiB in all
    burst.push_back(std::move(b));
  }
  for (auto& b : burst) pool.Put(std::move(b));
  EXPECT_LE(pool.KeptBytes(), Pool::kMaxKeptBytes);
  // With capacities of exactly 1 MiB, 32 of the 100 buffers stay; the bound also accepts one
  // buffer less, with 64 bytes of slack.
  EXPECT_GE(pool.KeptBytes(), Pool::kMaxKeptBytes - Pool::kMaxKeptCapacity - 64)
      << "the pool still keeps what fits";
  size_t kept = pool.Kept();
  auto again = pool.Get();
  EXPECT_EQ(pool.Kept(), kept - 1);
  // The product works because each kept buffer grew by the same resize and so has the same
  // capacity.
  EXPECT_EQ(pool.KeptBytes(), (kept - 1) * again->capacity());
  pool.Put(std::move(again));
  EXPECT_EQ(pool.Kept(), kept);
}

TEST(Pool, ConcurrentGetAndPut) {
  Pool pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; i++) {
        auto buf = pool.Get();
        ASSERT_TRUE(buf->empty());
        buf->append(static_cast<size_t>(i % 64 + 1), static_cast<char>('a' + t));
        pool.Put(std::move(buf));
      }
    });
  }
  for (auto& th : threads) th.join();
  // A thread holds one buffer at a time and Get makes one only when none is free, so 8 threads
  // never need more than 8.
  EXPECT_LE(pool.Kept(), 8u);
}

}  // namespace
}  // namespace morvex::bufferpool
