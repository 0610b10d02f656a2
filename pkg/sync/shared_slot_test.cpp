#include "pkg/sync/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace sharesrv::sync {
namespace {

// Readers racing a writer always see a whole value: the pointer and the
// count that keeps it alive belong together (under ThreadSanitizer this
// also checks that loads and stores are ordered).
TEST(SharedSlot, ReadersSeeWholeValuesWhileOneIsReplaced) {
  SharedSlot<const std::string> slot(std::make_shared<const std::string>(64, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = slot.load(std::memory_order_acquire);
        if (!v || v->size() != 64 || v->find_first_not_of(v->front()) != std::string::npos) ++bad;
      }
    });
  }
  for (int i = 0; i < 20'000; ++i)
    slot.store(std::make_shared<const std::string>(64, static_cast<char>('a' + i % 26)));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(SharedSlot, HeldValueOutlivesItsReplacement) {
  SharedSlot<int> slot;
  EXPECT_EQ(slot.load(), nullptr);
  slot.store(std::make_shared<int>(1));
  auto held = slot.load();
  std::weak_ptr<int> weak = held;
  EXPECT_EQ(*slot.exchange(std::make_shared<int>(2)), 1);
  EXPECT_EQ(*held, 1);
  held.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(*slot.load(), 2);
  slot.store(nullptr);
  EXPECT_EQ(slot.load(), nullptr);
}

}  // namespace
}  // namespace sharesrv::sync
