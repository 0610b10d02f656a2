#pragma once
// Interleaved weighted round-robin. Each element carries a weight; over one
// cycle every element is picked weight/gcd(weights) times, interleaved
// rather than in runs. The caller keeps the state (last index, current
// weight) between calls, starting from (-1, 0):
//
//   auto pick = utils::Next(contents, state.index, state.weight);
//   if (pick.element) state = {pick.index, pick.weight};
//
// Works on any random-access list of copyable pointers (raw or shared) to
// things with a Weight(), e.g. std::vector<std::shared_ptr<Content>>.

#include <concepts>
#include <cstdint>
#include <iterator>
#include <ranges>

namespace sharesrv::utils {

// Anything with an integer weight; weights are expected to be 0 or above.
class Weighter {
 public:
  virtual ~Weighter() = default;
  virtual int64_t Weight() const = 0;
};

template <typename R>
concept Weights = std::ranges::random_access_range<R> && std::ranges::sized_range<R> &&
    requires(std::ranges::range_reference_t<R> p) {
  { p->Weight() } -> std::convertible_to<int64_t>;
};

// One step's result: the element (null when none), its index (-1 when
// none) and the current weight to keep (0 when none).
template <typename P>
struct Pick {
  P element{};
  int64_t index = -1;
  int64_t weight = 0;
};

namespace detail {

// A negative weight counts as 0: it would make the divisor negative and the
// walk endless. A null element counts as 0 too.
template <typename P>
int64_t WeightOf(const P& p) {
  if (!p) return 0;
  int64_t w = p->Weight();
  return w < 0 ? 0 : w;
}

}  // namespace detail

// Euclid's algorithm; gcdXy(x, 0) is x.
constexpr int64_t gcdXy(int64_t x, int64_t y) {
  while (y != 0) {
    int64_t r = x % y;
    x = y;
    y = r;
  }
  return x;
}

// The greatest common divisor of all weights (0 for an empty list).
template <Weights R>
int64_t gcd(const R& list) {
  auto it = std::ranges::begin(list), end = std::ranges::end(list);
  if (it == end) return 0;
  int64_t g = detail::WeightOf(*it);
  for (++it; it != end; ++it) g = gcdXy(g, detail::WeightOf(*it));
  return g;
}

// The largest weight (0 for an empty list).
template <Weights R>
int64_t max(const R& list) {
  int64_t m = 0;
  for (const auto& p : list) {
    if (int64_t w = detail::WeightOf(p); w > m) m = w;
  }
  return m;
}

// One step of the round-robin from the state (last, currentWeight). A state
// kept from a longer list still works: the index is taken modulo the length.
template <Weights R>
Pick<std::ranges::range_value_t<R>> Next(const R& list, int64_t last, int64_t currentWeight) {
  const int64_t n = static_cast<int64_t>(std::ranges::size(list));
  if (n == 0) return {};
  const int64_t g = utils::gcd(list);
  const int64_t mx = utils::max(list);
  if (mx == 0) return {};  // every weight is 0: nothing to pick

  int64_t i = ((last % n) + n) % n;  // -1 (and any stray negative) wraps to the end
  int64_t cw = currentWeight;
  auto first = std::ranges::begin(list);
  for (;;) {
    i = (i + 1) % n;
    if (i == 0) {
      if (cw <= g) {
        cw = mx;  // the cycle is done: start over at the top weight
      } else {
        cw -= g;
        // A weight above every element picks nothing until it has come down
        // to the top weight; skip those idle cycles in one step.
        if (cw > mx) cw -= ((cw - mx - 1) / g + 1) * g;
      }
    }
    const auto& p = first[i];
    // Weight 0 is never picked, even from a hand-made state with cw <= 0.
    if (int64_t w = detail::WeightOf(p); w > 0 && w >= cw) return {p, i, cw};
  }
}

}  // namespace sharesrv::utils
