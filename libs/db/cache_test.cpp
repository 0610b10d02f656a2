/*
 * Checks that groups keep equal keys apart, that missing groups and keys are harmless, and that
 * several threads can share one cache.
 */
#include "libs/db/cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace libs::db {
namespace {

TEST(PackageCache, GroupsAndDefault) {
  PackageCache c;
  c.Init();
  c.Set("a", 1);
  c.Set("a", std::string("g"), "grp");
  EXPECT_EQ(std::any_cast<int>(*c.Get("a")), 1);
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("a", "grp")), "g");
  EXPECT_FALSE(c.Get("a", "none").has_value());
  EXPECT_FALSE(c.Get("b").has_value());
  c.Del("a", "none");  // missing group: nothing happens
  c.Del("a");
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_TRUE(c.Get("a", "grp").has_value());
}

TEST(PackageCache, ConcurrentUse) {
  PackageCache c;
  c.Init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 1000; i++) {
        auto key = std::to_string(i % 50);
        c.Set(key, i, t % 2 ? "odd" : "default");
        (void)c.Get(key, "odd");
        if (i % 7 == 0) c.Del(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Del without a group touches only "default", so whatever the thread order, "49" written to
  // "odd" by threads 1 and 3 must remain.
  EXPECT_TRUE(c.Get("49", "odd").has_value());
}

}  // namespace
}  // namespace libs::db
