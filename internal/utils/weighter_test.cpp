/*
 * Checks the weighted round-robin step against hand-worked traces, pick counts per cycle, states
 * kept from other lists and a plain reimplementation of the step. A walk starts at (-1, 0) and
 * passes the index and weight of one result into the next call, so both must be carried along
 * together. The lists hold shared pointers, apart from one test with raw pointers to the base
 * type.
 */
#include "internal/utils/weighter.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace sharesrv::utils {
namespace {

// Gives back the weight as it was set, negatives included, so the clamping to 0 is left to the
// code under test.
struct Item : Weighter {
  explicit Item(int64_t w) : w(w) {}
  int64_t Weight() const override { return w; }
  int64_t w;
};

using List = std::vector<std::shared_ptr<Item>>;

List Make(const std::vector<int64_t>& weights) {
  List out;
  for (auto w : weights) out.push_back(std::make_shared<Item>(w));
  return out;
}

// The (index, weight) pairs of `steps` calls from the start state.
std::vector<std::pair<int64_t, int64_t>> Trace(const List& list, int steps) {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t last = -1, cw = 0;
  for (int i = 0; i < steps; ++i) {
    auto pick = Next(list, last, cw);
    // An empty pick has index -1, which must not subscript the list.
    if (pick.element) {
      EXPECT_EQ(pick.element.get(), list[pick.index].get());
    }
    out.emplace_back(pick.index, pick.weight);
    last = pick.index;
    cw = pick.weight;
  }
  return out;
}

TEST(Next, Traces) {
  using Steps = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    std::vector<int64_t> weights;
    Steps cycle;  // repeats for ever
  };
  const Case cases[] = {
      {{2, 4, 6}, {{2, 6}, {1, 4}, {2, 4}, {0, 2}, {1, 2}, {2, 2}}},
      {{5, 1, 1}, {{0, 5}, {0, 4}, {0, 3}, {0, 2}, {0, 1}, {1, 1}, {2, 1}}},
      {{3}, {{0, 3}}},
      {{0, 3, 0}, {{1, 3}}},
      // Negative weights count as 0 and the walk ends.
      {{-2, 4, 6}, {{2, 6}, {1, 4}, {2, 4}, {1, 2}, {2, 2}}},
      {{-3, 2}, {{1, 2}}},
      {{std::numeric_limits<int64_t>::min(), 1}, {{1, 1}}},
  };
  for (const auto& c : cases) {
    // Two cycles are compared, so the step from the last pick back to the first is covered too.
    // For {2, 4, 6} the state (2, 2) has a weight equal to the gcd 2, so the wrap goes back to 6
    // rather than down to 0.
    Steps want = c.cycle;
    want.insert(want.end(), c.cycle.begin(), c.cycle.end());
    EXPECT_EQ(Trace(Make(c.weights), static_cast<int>(want.size())), want)
        << "weights starting " << c.weights[0];
  }
}

TEST(Next, NothingToPick) {
  const std::vector<std::vector<int64_t>> lists = {{}, {0}, {0, 0, 0}, {-1, -5}, {0, -2}};
  for (const auto& weights : lists) {
    auto list = Make(weights);
    for (auto [last, cw] : std::vector<std::pair<int64_t, int64_t>>{{-1, 0}, {1, 5}, {0, 0}}) {
      auto pick = Next(list, last, cw);
      EXPECT_EQ(pick.element, nullptr);
      EXPECT_EQ(pick.index, -1);
      EXPECT_EQ(pick.weight, 0);
    }
  }
}

TEST(Next, EachElementPickedInProportionPerCycle) {
  auto list = Make({3, 6, 9, 12});  // gcd 3: counts 1, 2, 3, 4 per cycle of 10
  std::vector<int> counts(4);
  int64_t last = -1, cw = 0;
  for (int i = 0; i < 30; ++i) {
    auto pick = Next(list, last, cw);
    ASSERT_NE(pick.element, nullptr);
    ++counts[pick.index];
    last = pick.index;
    cw = pick.weight;
  }
  // 30 steps are three cycles of 10, so the counts are three times 1, 2, 3, 4, which here equal
  // the weights.
  EXPECT_EQ(counts, (std::vector<int>{3, 6, 9, 12}));
}

TEST(Next, StateFromAnotherList) {
  auto list = Make({2, 4, 6});
  struct Case {
    int64_t last, cw, want_index, want_weight;
  };
  // With the huge weight, the wrap takes off the gcd 2 and the skip takes off further multiples of
  // 2. The start is odd, so the first value not above 6 is 5.
  const Case cases[] = {
      {5, 2, 2, 6},   // index 5 of a longer list wraps to the start
      {4, 2, 2, 2},   // lands on index 2 without wrapping
      {-7, 0, 2, 6},  // a stray negative index wraps too (to 2); no out-of-range read
      {2, std::numeric_limits<int64_t>::max(), 2, 5},  // a huge weight comes down
      {0, 0, 1, 0},  // cw 0 mid-cycle picks the next element with weight
  };
  for (const auto& c : cases) {
    auto pick = Next(list, c.last, c.cw);
    EXPECT_EQ(pick.index, c.want_index) << c.last << "," << c.cw;
    EXPECT_EQ(pick.weight, c.want_weight) << c.last << "," << c.cw;
  }
  auto zeros = Make({5, 0});
  auto pick = Next(zeros, 0, 0);  // never the weight-0 element
  EXPECT_EQ(pick.index, 0);
}

// The step as stated, without the skip over idle cycles.
std::pair<int64_t, int64_t> Reference(const std::vector<int64_t>& w, int64_t last, int64_t cw) {
  // Needs a non-empty list without negatives, some weight above 0 and a starting cw above 0. With
  // all weights 0 and cw above 0 the loop would never end.
  int64_t n = static_cast<int64_t>(w.size());
  int64_t g = w[0], mx = 0;
  for (auto x : w) {
    g = gcdXy(g, x);
    mx = std::max(mx, x);
  }
  for (;;) {
    last = (last + 1) % n;
    if (last == 0) {
      cw -= g;
      if (cw <= 0) cw = mx;
    }
    if (w[last] >= cw) return {last, cw};
  }
}

TEST(Next, AgreesWithTheStepAsStated) {
  std::mt19937_64 gen(12345);
  for (int round = 0; round < 2000; ++round) {
    std::vector<int64_t> w(1 + gen() % 6);
    for (auto& x : w) x = static_cast<int64_t>(gen() % 5) * 4;
    if (*std::max_element(w.begin(), w.end()) == 0) w[0] = 8;
    int64_t last = static_cast<int64_t>(gen() % (w.size() + 4)) - 1;
    // Often above the largest weight, at most 16, and no multiple of the gcd, so the skip in Next
    // has to land on the same value as single steps do.
    int64_t cw = 1 + static_cast<int64_t>(gen() % 200);
    auto pick = Next(Make(w), last, cw);
    auto want = Reference(w, last, cw);
    ASSERT_EQ(std::make_pair(pick.index, pick.weight), want) << "round " << round;
  }
}

TEST(Next, RawPointerList) {
  Item a(1), b(2);
  std::vector<const Weighter*> list = {&a, &b};
  auto pick = Next(list, -1, 0);
  EXPECT_EQ(pick.element, &b);
  EXPECT_EQ(pick.index, 1);
  EXPECT_EQ(pick.weight, 2);
}

TEST(Weights, GcdAndMax) {
  EXPECT_EQ(gcd(Make({4, 6, 10})), 2);
  EXPECT_EQ(gcd(Make({7})), 7);
  EXPECT_EQ(gcd(Make({0, 6})), 6);
  EXPECT_EQ(gcd(Make({-4, 6})), 6);
  EXPECT_EQ(gcd(Make({})), 0);
  EXPECT_EQ(max(Make({})), 0);
  EXPECT_EQ(max(Make({4, 10, 6})), 10);
  EXPECT_EQ(max(Make({-4, -1})), 0);
  EXPECT_EQ(gcdXy(7, 0), 7);
  EXPECT_EQ(gcdXy(0, 7), 7);
  EXPECT_EQ(gcdXy(12, 18), 6);
}

}  // namespace
}  // namespace sharesrv::utils
