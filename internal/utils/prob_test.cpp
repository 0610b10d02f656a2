/*
 * Seeds the shared random source before drawing, then checks the bounds, the exact comparison and
 * a rough hit rate.
 */
#include "internal/utils/prob.h"

#include <gtest/gtest.h>

#include "libs/utils/rand.h"

namespace sharesrv::utils {
namespace {

TEST(ProbHit, Bounds) {
  libs::utils::Seed(3);
  struct Case {
    int32_t percentage;
    int want_hits;  // of 1000
  };
  // Draws run from 0 to 99, so these percentages fix the outcome whatever the seed.
  const Case cases[] = {{0, 0}, {-5, 0}, {100, 1000}, {101, 1000}, {2147483647, 1000}};
  for (const auto& c : cases) {
    int hits = 0;
    for (int i = 0; i < 1000; ++i) hits += ProbHit(c.percentage);
    EXPECT_EQ(hits, c.want_hits) << c.percentage;
  }
}

TEST(ProbHit, DrawsFromTheSharedSource) {
  libs::utils::Seed(9);
  int draw = libs::utils::Intn(100);
  libs::utils::Seed(9);
  // Seeding with 9 again replays the draw, so ProbHit compares that number with itself.
  EXPECT_FALSE(ProbHit(draw));  // the draw is not below itself
  libs::utils::Seed(9);
  EXPECT_TRUE(ProbHit(draw + 1));

  libs::utils::Seed(1);
  int hits = 0;
  for (int i = 0; i < 1000; ++i) hits += ProbHit(30);
  // About 300 hits are expected; the wide band leaves room for chance.
  EXPECT_GT(hits, 200);
  EXPECT_LT(hits, 400);
}

}  // namespace
}  // namespace sharesrv::utils
