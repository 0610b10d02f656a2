#include "pkg/web/read_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/web/read_buffer.h"

namespace sharesrv::web {
namespace {

constexpr size_t kBudget = 1 << 20;  // three quarters: 768 KiB

// Takes for a holder of `held`, recording in `order` when it is let in.
struct Taker {
  size_t held;
  size_t growth;
  std::string name;
};

TEST(ReadBudget, LargeHoldersStopFirst) {
  struct Case {
    std::string name;
    size_t before;  // taken first by someone else
    Taker t;
    bool taken;
  } cases[] = {
      {"small holder fills the last quarter", kBudget - 100'000, {1'000, 8'000, ""}, true},
      {"large holder stops at three quarters",
       kBudget * 3 / 4 - 1'000,
       {64 << 10, 8'000, ""},
       false},
      {"large holder below three quarters", kBudget / 2, {64 << 10, 8'000, ""}, true},
      {"small holder growing past small stops", kBudget * 3 / 4, {30 << 10, 4 << 10, ""}, false},
      {"nobody passes the whole", kBudget - 10, {0, 11, ""}, false},
      {"alone always moves", 0, {0, 2 * kBudget, ""}, true},
      {"the only holder always moves", kBudget, {kBudget, 100, ""}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReadBudget b(kBudget);
    ReadBudget::Ticket t;
    if (tc.before > 0) {
      ASSERT_TRUE(b.Take(
          0, tc.before, [] {}, &t));
    }
    bool granted = false;
    EXPECT_EQ(b.Take(
                  tc.t.held, tc.t.growth, [&] { granted = true; }, &t),
              tc.taken);
    EXPECT_EQ(b.Waiting(), tc.taken ? 0u : 1u);
    EXPECT_EQ(b.Held(), tc.before + (tc.taken ? tc.t.growth : 0));
    EXPECT_FALSE(granted);  // the callback is for waiters only
    // TryTake decides alike and never waits.
    ReadBudget b2(kBudget);
    if (tc.before > 0) {
      ASSERT_TRUE(b2.TryTake(0, tc.before));
    }
    EXPECT_EQ(b2.TryTake(tc.t.held, tc.t.growth), tc.taken);
    EXPECT_EQ(b2.Waiting(), 0u);
    EXPECT_EQ(b2.Held(), tc.before + (tc.taken ? tc.t.growth : 0));
  }
}

// Bytes given back let the waiters in smallest holding first, as far as
// they fit; a withdrawn waiter is skipped; Open lets everyone in.
TEST(ReadBudget, WaitersSmallestFirst) {
  ReadBudget b(kBudget);
  ReadBudget::Ticket t;
  ASSERT_TRUE(b.Take(
      0, kBudget, [] {}, &t));
  std::vector<std::string> order;
  std::vector<ReadBudget::Ticket> tickets;
  for (const Taker& w : {Taker{200 << 10, 16 << 10, "big"}, Taker{100, 200, "tiny"},
                         Taker{20 << 10, 4 << 10, "small"}, Taker{100 << 10, 16 << 10, "mid"},
                         Taker{150 << 10, 16 << 10, "gone"}}) {
    EXPECT_FALSE(b.Take(
        w.held, w.growth, [&order, n = w.name] { order.push_back(n); }, &t));
    tickets.push_back(t);
  }
  // Small holders have the last quarter; "mid" would not fit above three
  // quarters, and nobody passes it.
  b.Give(kBudget / 4);
  EXPECT_EQ(order, (std::vector<std::string>{"tiny", "small"}));
  EXPECT_TRUE(b.Withdraw(tickets[4]));   // "gone" left while waiting
  EXPECT_FALSE(b.Withdraw(tickets[1]));  // "tiny" was let in already
  EXPECT_EQ(b.Waiting(), 2u);
  b.Give(kBudget / 4);
  EXPECT_EQ(order, (std::vector<std::string>{"tiny", "small", "mid", "big"}));
  EXPECT_EQ(b.Waiting(), 0u);
  // Open lets in whoever waits, and every later taker at once.
  b.Give(b.Held());
  ASSERT_TRUE(b.Take(
      0, kBudget, [] {}, &t));
  EXPECT_FALSE(b.Take(
      1, 1 << 20, [&order] { order.push_back("late"); }, &t));
  b.Open();
  EXPECT_EQ(order.back(), "late");
  EXPECT_TRUE(b.Take(
      1 << 30, 1 << 30, [] {}, &t));  // open: anything goes
}

TEST(ReadBudget, NewcomerQueuesBehindSmallerWaiter) {
  ReadBudget b(kBudget);
  ReadBudget::Ticket t;
  ASSERT_TRUE(b.Take(
      0, kBudget * 3 / 4, [] {}, &t));
  bool big_in = false;
  EXPECT_FALSE(b.Take(
      40 << 10, 16 << 10, [&] { big_in = true; }, &t));
  // Small: has its quarter, and no smaller waiter is ahead of it.
  EXPECT_TRUE(b.Take(
      1 << 10, 1 << 10, [] {}, &t));
  // Larger than the waiter: waits behind it, though the budget has room;
  // TryTake does not pass it either, and leaves no wait behind.
  EXPECT_FALSE(b.TryTake(60 << 10, 1));
  EXPECT_EQ(b.Waiting(), 1u);
  EXPECT_FALSE(b.Take(
      60 << 10, 1, [] {}, &t));
  EXPECT_EQ(b.Waiting(), 2u);
  // A first read that waits for 64 KiB holds up nobody smaller.
  ReadBudget c(kBudget);
  ASSERT_TRUE(c.Take(
      0, kBudget * 3 / 4, [] {}, &t));
  EXPECT_FALSE(c.Take(
      0, 64 << 10, [] {}, &t));
  EXPECT_TRUE(c.Take(
      0, 240, [] {}, &t));
}

TEST(ReadBuffer, GrowsByWhatArrivesPlusOneChunk) {
  ReadBuffer in;
  const std::string piece(1000, 'x');
  size_t total = 0;
  for (int i = 0; i < 1100; ++i) {  // about 1 MiB, a piece at a time
    in.Append(piece.data(), piece.size());
    total += piece.size();
    ASSERT_EQ(in.size(), total);
    ASSERT_LE(in.capacity(), total + kReadChunk) << i;
  }
  EXPECT_EQ(in.view().substr(0, 3), "xxx");
  in.Consume(total - 10);
  EXPECT_EQ(in.size(), 10u);
  in.Shrink();
  EXPECT_EQ(in.capacity(), 10u);
  in.Consume(10);
  in.Shrink();
  EXPECT_EQ(in.capacity(), 0u);
  EXPECT_EQ(in.data(), nullptr);
}

}  // namespace
}  // namespace sharesrv::web
