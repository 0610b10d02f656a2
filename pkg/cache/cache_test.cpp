#include "pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sharesrv::cache {
namespace {

using IntCache = Cache<const int>;

std::shared_ptr<const int> Int(int v) {
  return std::make_shared<const int>(v);
}

// The int under the key, or -1 on a miss.
int IntOf(const IntCache& c, std::string_view key, Groups group = {}) {
  auto [v, err] = c.Get<const int>(key, group);
  EXPECT_FALSE(err) << err.Text();
  return v ? *v : -1;
}

TEST(Cache, EmptyIsReadyAndMissingGroupIsNotMade) {
  IntCache c;
  EXPECT_FALSE(c.Get("a"));
  EXPECT_FALSE(c.Get("a", {"g"}));
  c.Reset("a", {"g"});
  c.ResetPrefix("", {"g"});
  EXPECT_FALSE(c.Get("a", {"g"}));
  EXPECT_FALSE(c.HasGroup("g"));
  c.Set("a", Int(1), {"g"});
  EXPECT_TRUE(c.HasGroup("g"));
}

TEST(Cache, DefaultStoreAndGroupsAreSeparate) {
  IntCache c;
  c.Set("a", Int(1), {"g"});
  EXPECT_EQ(IntOf(c, "a"), -1);
  EXPECT_EQ(IntOf(c, "a", {"g"}), 1);
  EXPECT_EQ(IntOf(c, "a", {"h"}), -1);
  EXPECT_FALSE(c.HasGroup("h"));

  c.Set("a", Int(2));
  EXPECT_EQ(IntOf(c, "a"), 2);
  EXPECT_EQ(IntOf(c, "a", {"g"}), 1);

  c.Set("a", Int(3), {"g"});  // replaces
  EXPECT_EQ(IntOf(c, "a", {"g"}), 3);

  // A group named like a key, and an empty group name, are still groups.
  c.Set("a", Int(4), {""});
  EXPECT_EQ(IntOf(c, "a"), 2);
  EXPECT_EQ(IntOf(c, "a", {""}), 4);
}

TEST(Cache, OnlyTheFirstGroupNameCounts) {
  IntCache c;
  c.Set("k", Int(7), {"first", "second"});
  EXPECT_EQ(IntOf(c, "k", {"first"}), 7);
  EXPECT_EQ(IntOf(c, "k", {"second"}), -1);
  EXPECT_EQ(IntOf(c, "k", {"first", "other"}), 7);
  c.Reset("k", {"second", "first"});
  EXPECT_EQ(IntOf(c, "k", {"first"}), 7);
  c.Reset("k", {"first", "second"});
  EXPECT_EQ(IntOf(c, "k", {"first"}), -1);
}

TEST(Cache, ResetKeepsEmptyGroupAndResetGroupDropsAll) {
  IntCache c;
  c.Set("a", Int(1), {"g"});
  c.Set("b", Int(2), {"g"});
  c.Set("a", Int(9));
  c.Set("b", Int(8), {"h"});
  c.Reset("a", {"g"});
  EXPECT_EQ(IntOf(c, "a", {"g"}), -1);
  EXPECT_EQ(IntOf(c, "b", {"g"}), 2);
  EXPECT_EQ(IntOf(c, "a"), 9);

  c.Reset("b", {"g"});
  EXPECT_TRUE(c.HasGroup("g"));  // stays, empty
  c.Set("b", Int(2), {"g"});

  c.ResetGroup("g");
  EXPECT_FALSE(c.HasGroup("g"));
  EXPECT_EQ(IntOf(c, "b", {"g"}), -1);
  EXPECT_EQ(IntOf(c, "a"), 9);
  EXPECT_EQ(IntOf(c, "b", {"h"}), 8);
  c.Set("b", Int(3), {"g"});  // a fresh group
  EXPECT_TRUE(c.HasGroup("g"));
  EXPECT_EQ(IntOf(c, "b", {"g"}), 3);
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
    IntCache c;
    for (const auto& k : keys) c.Set(k, Int(1), {"g"});
    c.Set("m1_x", Int(1));
    c.Set("m1_x", Int(1), {"h"});
    c.ResetPrefix(tc.prefix, {"g"});
    for (const auto& k : keys) {
      bool want = std::find(tc.keep.begin(), tc.keep.end(), k) != tc.keep.end();
      EXPECT_EQ(c.Get(k, {"g"}).has_value(), want) << "prefix " << tc.prefix << " key " << k;
    }
    EXPECT_TRUE(c.Get("m1_x")) << "default store touched by prefix " << tc.prefix;
    EXPECT_TRUE(c.Get("m1_x", {"h"})) << "other group touched by prefix " << tc.prefix;
    EXPECT_TRUE(c.HasGroup("g"));
  }
}

TEST(Cache, ResetPrefixOnDefaultStoreLeavesGroups) {
  IntCache c;
  c.Set("m1_x", Int(1));
  c.Set("m1_x", Int(1), {"g"});
  c.ResetPrefix("m1_");
  EXPECT_FALSE(c.Get("m1_x"));
  EXPECT_TRUE(c.Get("m1_x", {"g"}));
}

struct Rows {
  std::vector<int> ids;
};

// A store that holds records and load markers by design: each typed read
// tells a hit, a miss and an entry of the other kind apart.
TEST(Cache, TypedGetTellsAMissFromAnotherKind) {
  Cache<const Rows, const Marker> c;
  auto rows = std::make_shared<const Rows>(Rows{{1, 2}});
  c.Set("r", rows, {"g"});
  c.Set("m1", MakeMarker(), {"g"});

  auto [got, err] = c.Get<const Rows>("r", {"g"});
  ASSERT_FALSE(err);
  EXPECT_EQ(got.get(), rows.get());  // the same object, not a copy

  auto [missing, miss_err] = c.Get<const Rows>("absent", {"g"});
  EXPECT_EQ(missing, nullptr);
  EXPECT_FALSE(miss_err);

  auto [marker, marker_err] = c.Get<const Marker>("m1", {"g"});
  EXPECT_NE(marker, nullptr);
  EXPECT_FALSE(marker_err);

  auto [wrong, wrong_err] = c.Get<const Rows>("m1", {"g"});
  EXPECT_EQ(wrong, nullptr);
  EXPECT_TRUE(errors::Is(wrong_err, ErrWrongType));
  EXPECT_EQ(wrong_err.Text(), "key m1: cache entry holds another type");
  auto [wrong2, wrong2_err] = c.Get<const Marker>("r", {"g"});
  EXPECT_TRUE(errors::Is(wrong2_err, ErrWrongType));

  // The untyped read hands out the entry as it is.
  auto any = c.Get("m1", {"g"});
  ASSERT_TRUE(any);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const Marker>>(*any));
}

TEST(Cache, GetWithNew) {
  Cache<const int, const Marker> c;
  int calls = 0;
  auto make = [&] {
    ++calls;
    return errors::Result<std::shared_ptr<const int>>{Int(calls * 10), {}};
  };
  auto [v, err] = c.GetWithNew<const int>("k", make, {"g"});
  ASSERT_FALSE(err);
  EXPECT_EQ(*v, 10);
  EXPECT_EQ(*c.GetWithNew<const int>("k", make, {"g"}).first, 10);  // hit: no second call
  EXPECT_EQ(calls, 1);

  auto boom = errors::New("boom");
  auto fail = [&] { return errors::Result<std::shared_ptr<const int>>{Int(1), boom}; };
  auto [none, fail_err] = c.GetWithNew<const int>("bad", fail);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(fail_err, boom);
  EXPECT_FALSE(c.Get("bad"));  // a failed constructor stores nothing

  c.Set("marker", MakeMarker());
  auto [other, other_err] = c.GetWithNew<const int>("marker", make);
  EXPECT_TRUE(errors::Is(other_err, ErrWrongType));  // not replaced behind the caller
  EXPECT_EQ(calls, 1);
}

// Several threads make the same new group with their first Set at once; no
// entry may be lost to a group that another thread replaced.
TEST(Cache, ConcurrentFirstSetsOnNewGroupAllSurvive) {
  constexpr int kThreads = 8;
  constexpr int kGroups = 300;
  IntCache c;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int g = 0; g < kGroups; ++g) {
        sync.arrive_and_wait();
        c.Set("k" + std::to_string(t), Int(t), {"g" + std::to_string(g)});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int g = 0; g < kGroups; ++g) {
    std::string group = "g" + std::to_string(g);
    ASSERT_TRUE(c.HasGroup(group));
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(IntOf(c, "k" + std::to_string(t), {group}), t) << group << " lost k" << t;
    }
  }
}

// A value is a shared reference: readers on many threads change the one
// stored object in place, and every change lands in it.
TEST(Cache, ValuesAreSharedAndChangedInPlace) {
  struct Counter {
    std::atomic<int> uses{0};
  };
  Cache<Counter> c;
  c.Set("d", std::make_shared<Counter>(), {"loaded"});
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto [counter, err] = c.Get<Counter>("d", {"loaded"});
        ASSERT_TRUE(counter);
        counter->uses.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Get<Counter>("d", {"loaded"}).first->uses.load(), kThreads * kEach);
}

// A value read stays alive while the reader holds it, though the cache
// replaced and dropped it meanwhile; once neither holds it, it is freed.
TEST(Cache, ValuesLiveWhileHeldAndNoLonger) {
  Cache<const std::string> c;
  auto stored = std::make_shared<const std::string>("first");
  std::weak_ptr<const std::string> watch = stored;
  c.Set("k", std::move(stored), {"g"});
  auto [held, err] = c.Get<const std::string>("k", {"g"});
  ASSERT_TRUE(held);
  EXPECT_EQ(held.get(), watch.lock().get());  // the stored object, not a copy
  c.Set("k", std::make_shared<const std::string>("second"), {"g"});
  c.ResetGroup("g");
  EXPECT_EQ(*held, "first");
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());
}

// Many readers of one hot key on many threads while writers replace and
// drop it: every read is whole and alive (run under the sanitizers).
TEST(Cache, HotKeyReadersWhileReplacedAndDropped) {
  // Six spinning readers leave the writer little of a 2-CPU machine, and a
  // write that retires waits a while for pinned (descheduled) readers: 2,000
  // writes took 24 s alone there, plain or TSan, and 73 s beside another
  // test under TSan. 400 still reset and drop the key both ways many times.
  constexpr int kWrites = 400;
  struct Checked {
    explicit Checked(int v) : value(v) {}
    ~Checked() { value = -1; }
    int value;
  };
  Cache<const Checked, const Marker> c;
  c.Set("hot", std::make_shared<const Checked>(0), {"mch@tag"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> hits{0};
  std::atomic<int> reading{0};
  constexpr int kReaders = 6;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!stop.load(std::memory_order_relaxed)) {
        auto [v, err] = c.Get<const Checked>("hot", {"mch@tag"});
        if (!counted) {
          counted = true;
          reading.fetch_add(1);
        }
        ASSERT_FALSE(err);
        if (!v) continue;
        ASSERT_GE(v->value, 0);
        hits.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The writes take milliseconds: without this, on a busy machine they
  // were over before a reader had run.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       reading.load() < kReaders && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(reading.load(), kReaders) << "the readers did not start";
  for (int i = 1; i <= kWrites; ++i) {
    if (i % 7 == 0) {
      c.Reset("hot", {"mch@tag"});
    } else if (i % 13 == 0) {
      c.ResetPrefix("ho", {"mch@tag"});
    } else {
      c.Set("hot", std::make_shared<const Checked>(i), {"mch@tag"});
    }
    c.Set("other" + std::to_string(i % 50), MakeMarker(), {"mch@tag"});  // the same shards
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(hits.load(), 0);
}

// Readers, writers and drops on one group at once: every read sees a whole
// value of its key, and a dropped group leaves no entry behind.
TEST(Cache, ConcurrentReadersWritersAndDrops) {
  Cache<const std::string> c;
  std::barrier sync(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        std::string key = "m" + std::to_string(i % 16) + "_x";
        if (t < 2) {
          c.Set(key, std::make_shared<const std::string>(key), {"g"});
          if (i % 100 == 0) c.ResetPrefix("m1", {"g"});
        } else if (t == 2) {
          if (i % 50 == 0) c.ResetGroup("g");
        } else if (auto [v, err] = c.Get<const std::string>(key, {"g"}); v) {
          EXPECT_EQ(*v, key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  c.ResetGroup("g");
  EXPECT_FALSE(c.HasGroup("g"));
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(c.Get("m" + std::to_string(i) + "_x", {"g"}));
}

}  // namespace
}  // namespace sharesrv::cache
