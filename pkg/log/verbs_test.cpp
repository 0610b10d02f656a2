/*
 * Checks the text forms against tables of expected output, one table each for quoting, plain
 * values and durations. Many rows sit where the form changes: malformed UTF-8, the exponents at
 * which floats leave plain decimals, and the units of a duration.
 */
#include "pkg/log/verbs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace sharesrv::log {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row of control bytes passes its length, since a string built from the bare literal would
  // end at the leading zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"Warn", R"("Warn")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff"
       "ok",
       R"("\xffok")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},          // cut sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"中文é 😀", "\"中文é 😀\""},             // printable stays
      {"\u0085", R"("\u0085")"},              // C1 control
      {"a\u00a0b", R"("a\u00a0b")"},          // no-break space
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\U000F0001", R"("\U000f0001")"},
      {"\U0001FFFF", R"("\U0001ffff")"},  // non-character
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(V, Values) {
  // The inputs differ in type, so each row holds the finished text of its V call instead of the
  // input.
  struct Case {
    std::string got;
    std::string want;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Plain decimals end between 123456 (exponent 5) and 1e6 (exponent 6), and between 0.0001 and
  // 0.00001. The 0.1f row needs the float overload: widened to double it would show extra digits.
  const Case cases[] = {
      {V(errors::Error{}), "<nil>"},
      {V(errors::Wrap(errors::New("boom"), "load")), "load: boom"},
      {V(true), "true"},
      {V(-42), "-42"},
      {V(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {V(std::string("text")), "text"},
      {V("lit"), "lit"},
      {V('c'), "c"},
      {V(2.0), "2"},
      {V(0.0), "0"},
      {V(-2.5), "-2.5"},
      {V(3.14), "3.14"},
      {V(0.0001), "0.0001"},
      {V(0.00001), "1e-05"},
      {V(123456.0), "123456"},
      {V(1e6), "1e+06"},
      {V(1234567.0), "1.234567e+06"},
      {V(1e21), "1e+21"},
      {V(0.1f), "0.1"},
      {V(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {V(kInf), "+Inf"},
      {V(-kInf), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(V, Durations) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // The last row's magnitude, 2^63 ns, does not fit int64_t, so it relies on the sign being split
  // off in unsigned arithmetic.
  const Case cases[] = {
      {0ns, "0s"},
      {7ns, "7ns"},
      {20us, "20µs"},
      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},
      {999ms, "999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {3h + 2min + 1s + 1ns, "3h2m1.000000001s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(V(c.in), c.want) << c.in.count();
  EXPECT_EQ(V(std::chrono::seconds(61)), "1m1s");  // any duration type
}

}  // namespace
}  // namespace sharesrv::log
