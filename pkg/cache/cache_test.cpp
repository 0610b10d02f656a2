#include "pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace sharesrv::cache {
namespace {

int IntOf(const std::pair<std::any, bool>& got) {
  return std::any_cast<int>(got.first);
}

TEST(Cache, EmptyIsReadyAndMissingGroupIsNotMade) {
  Cache c;
  EXPECT_FALSE(c.Get("a").second);
  EXPECT_FALSE(c.Get("a", {"g"}).second);
  c.Reset("a", {"g"});
  c.ResetPrefix("", {"g"});
  EXPECT_FALSE(c.Get("a", {"g"}).second);
  EXPECT_FALSE(c.HasGroup("g"));
  c.Set("a", 1, {"g"});
  EXPECT_TRUE(c.HasGroup("g"));
}

TEST(Cache, DefaultStoreAndGroupsAreSeparate) {
  Cache c;
  c.Set("a", 1, {"g"});
  EXPECT_FALSE(c.Get("a").second);
  ASSERT_TRUE(c.Get("a", {"g"}).second);
  EXPECT_EQ(IntOf(c.Get("a", {"g"})), 1);
  EXPECT_FALSE(c.Get("a", {"h"}).second);

  c.Set("a", 2);
  EXPECT_EQ(IntOf(c.Get("a")), 2);
  EXPECT_EQ(IntOf(c.Get("a", {"g"})), 1);

  c.Set("a", 3, {"g"});  // replaces
  EXPECT_EQ(IntOf(c.Get("a", {"g"})), 3);
}

TEST(Cache, OnlyTheFirstGroupNameCounts) {
  Cache c;
  c.Set("k", 7, {"first", "second"});
  EXPECT_EQ(IntOf(c.Get("k", {"first"})), 7);
  EXPECT_FALSE(c.Get("k", {"second"}).second);
  EXPECT_EQ(IntOf(c.Get("k", {"first", "other"})), 7);
  c.Reset("k", {"second", "first"});
  EXPECT_TRUE(c.Get("k", {"first"}).second);
  c.Reset("k", {"first", "second"});
  EXPECT_FALSE(c.Get("k", {"first"}).second);
}

TEST(Cache, ResetKeepsEmptyGroupAndResetGroupDropsAll) {
  Cache c;
  c.Set("a", 1, {"g"});
  c.Set("b", 2, {"g"});
  c.Set("a", 9);
  c.Reset("a", {"g"});
  EXPECT_FALSE(c.Get("a", {"g"}).second);
  EXPECT_TRUE(c.Get("b", {"g"}).second);
  EXPECT_TRUE(c.Get("a").second);

  EXPECT_TRUE(c.HasGroup("g"));
  c.Reset("b", {"g"});
  EXPECT_TRUE(c.HasGroup("g"));  // stays, empty
  c.Set("b", 2, {"g"});

  c.ResetGroup("g");
  EXPECT_FALSE(c.HasGroup("g"));
  EXPECT_FALSE(c.Get("b", {"g"}).second);
  EXPECT_TRUE(c.Get("a").second);
  c.Set("b", 3, {"g"});  // a fresh group
  EXPECT_EQ(IntOf(c.Get("b", {"g"})), 3);
}

TEST(Cache, ResetPrefix) {
  struct Case {
    std::string prefix;
    std::vector<std::string> keep;
  };
  const std::vector<std::string> keys = {"m1_x", "m1_y", "m10_x", "m2_x", "m"};
  const Case cases[] = {
      {"m1_", {"m10_x", "m2_x", "m"}},
      {"m1", {"m2_x", "m"}},
      {"", {}},
      {"zz", {"m1_x", "m1_y", "m10_x", "m2_x", "m"}},
      {"m1_x_longer", {"m1_x", "m1_y", "m10_x", "m2_x", "m"}},
  };
  for (const auto& tc : cases) {
    Cache c;
    for (const auto& k : keys) c.Set(k, 1, {"g"});
    c.Set("m1_x", 1);
    c.ResetPrefix(tc.prefix, {"g"});
    for (const auto& k : keys) {
      bool want = std::find(tc.keep.begin(), tc.keep.end(), k) != tc.keep.end();
      EXPECT_EQ(c.Get(k, {"g"}).second, want) << "prefix " << tc.prefix << " key " << k;
    }
    EXPECT_TRUE(c.Get("m1_x").second) << "default store touched by prefix " << tc.prefix;
  }
}

TEST(Cache, ResetPrefixOnDefaultStoreLeavesGroups) {
  Cache c;
  c.Set("m1_x", 1);
  c.Set("m1_x", 1, {"g"});
  c.ResetPrefix("m1_");
  EXPECT_FALSE(c.Get("m1_x").second);
  EXPECT_TRUE(c.Get("m1_x", {"g"}).second);
}

struct Rows {
  std::vector<int> ids;
};

TEST(Cache, TypedGetReturnsTheStoredReference) {
  Cache c;
  auto rows = std::make_shared<const Rows>(Rows{{1, 2}});
  c.Set("r", rows, {"g"});
  auto got = c.Get<const Rows>("r", {"g"});
  EXPECT_EQ(got.get(), rows.get());  // the same object, not a copy
  EXPECT_EQ(c.Get<const std::string>("r", {"g"}), nullptr);
  EXPECT_EQ(c.Get<const Rows>("r"), nullptr);

  auto mut = std::make_shared<Rows>(Rows{{3}});
  c.Set("m", mut);
  EXPECT_EQ(c.Get<Rows>("m").get(), mut.get());
  EXPECT_EQ(c.Get<const Rows>("m").get(), mut.get());  // readable as const
}

TEST(Cache, GetWithNew) {
  Cache c;
  int calls = 0;
  auto make = [&]() -> errors::Result<std::any> {
    ++calls;
    return {std::any(calls * 10), {}};
  };
  auto got = c.GetWithNew("k", make, {"g"});
  ASSERT_TRUE(got.second);
  EXPECT_EQ(IntOf(got), 10);
  EXPECT_EQ(IntOf(c.GetWithNew("k", make, {"g"})), 10);  // hit: no second call
  EXPECT_EQ(calls, 1);

  auto fail = [&]() -> errors::Result<std::any> { return {std::any(1), errors::New("boom")}; };
  EXPECT_FALSE(c.GetWithNew("bad", fail).second);
  EXPECT_FALSE(c.Get("bad").second);  // a failed constructor stores nothing
}

// Several threads make the same new group with their first Set at once; no
// entry may be lost to a group that another thread replaced.
TEST(Cache, ConcurrentFirstSetsOnNewGroupAllSurvive) {
  constexpr int kThreads = 8;
  constexpr int kGroups = 500;
  Cache c;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int g = 0; g < kGroups; ++g) {
        sync.arrive_and_wait();
        std::string group = "g" + std::to_string(g);
        c.Set("k" + std::to_string(t), t, {group});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int g = 0; g < kGroups; ++g) {
    std::string group = "g" + std::to_string(g);
    for (int t = 0; t < kThreads; ++t) {
      auto got = c.Get("k" + std::to_string(t), {group});
      ASSERT_TRUE(got.second) << group << " lost k" << t;
      EXPECT_EQ(IntOf(got), t);
    }
  }
}

// Readers and writers on one store at once: every read sees a whole value.
TEST(Cache, ConcurrentReadersAndWriters) {
  Cache c;
  std::barrier sync(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        std::string key = "m" + std::to_string(i % 16) + "_x";
        if (t % 2 == 0) {
          c.Set(key, std::make_shared<const std::string>(key), {"g"});
          if (i % 100 == 0) c.ResetPrefix("m1", {"g"});
        } else if (auto v = c.Get<const std::string>(key, {"g"})) {
          EXPECT_EQ(*v, key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace sharesrv::cache
