/*
 * Runs one table through both the native and the 64-bit reader, then checks writing at the
 * extremes and a round trip; the expected limits presume a 64-bit long.
 */
#include "libs/utils/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace libs::utils {
namespace {

TEST(Atoi, Table) {
  struct Case {
    std::string_view text;
    long def;
    long want;
  };
  // The fallback differs from what a lenient reader would return: "1 2" with 9 tells a refusal
  // from a partial read of 1, and "-0" with 5 shows that the zero was really read.
  const Case cases[] = {
      {"12", 0, 12},
      {"+7", 0, 7},
      {"-3", 0, -3},
      {"007", 0, 7},
      {"-0", 5, 0},
      {"1 2", 0, 0},
      {"1 2", 9, 9},
      {"abc", 9, 9},
      {"", 9, 9},
      {"", 0, 0},
      {" 1", 9, 9},
      {"1 ", 9, 9},
      {"+", 9, 9},
      {"-", 9, 9},
      {"+-3", 9, 9},
      {"++3", 9, 9},
      {"--3", 9, 9},
      {"0x10", 9, 9},
      {"1_000", 9, 9},
      {"1.5", 9, 9},
      {"9223372036854775807", 0, std::numeric_limits<long>::max()},
      {"-9223372036854775808", 0, std::numeric_limits<long>::min()},
      {"9223372036854775808", 9, 9},
      {"-9223372036854775809", 9, 9},
      {"99999999999999999999999", 9, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Atoi(c.text, c.def), c.want) << "'" << c.text << "' default " << c.def;
    EXPECT_EQ(Atoi64(c.text, c.def), c.want) << "'" << c.text << "' default " << c.def;
  }
  EXPECT_EQ(Atoi("x"), 0);  // no default given
  EXPECT_EQ(Atoi64("x"), 0);
}

TEST(Itoa, Forms) {
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(-42), "-42");
  EXPECT_EQ(Itoa(std::numeric_limits<long>::min()), "-9223372036854775808");
  EXPECT_EQ(I32toA(2147483647), "2147483647");
  EXPECT_EQ(I32toA(std::numeric_limits<int32_t>::min()), "-2147483648");
  // The number needs more than 32 bits, so narrowing in either direction would show.
  EXPECT_EQ(Atoi(Itoa(123456789012345)), 123456789012345);
}

}  // namespace
}  // namespace libs::utils
