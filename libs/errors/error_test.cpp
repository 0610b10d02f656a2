/*
 * Checks error handles: nil behaviour, equality by node, wrapping and unwrapping, node lifetime
 * and formatted messages. A static sentinel serves as the known root cause, while New and Wrap
 * supply heap nodes to compare with it.
 */
#include "libs/errors/error.h"

#include <gtest/gtest.h>

namespace {

constexpr errors::Node kSentinel{"sentinel"};
constinit const errors::Error Sentinel{&kSentinel};

TEST(Error, NilIsFalseAndEmpty) {
  errors::Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(errors::Wrap(e, "ctx"));
  EXPECT_FALSE(errors::Cause(e));
}

TEST(Error, IdentityNotText) {
  auto a = errors::New("boom");
  auto b = errors::New("boom");
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b);
  // Same text as the sentinel but a fresh heap node, so the two differ.
  EXPECT_NE(errors::New("sentinel"), Sentinel);
  errors::Error copy = Sentinel;
  EXPECT_EQ(copy, Sentinel);
}

TEST(Error, WrapChainsAndUnwrapsToCause) {
  auto inner = errors::Wrap(Sentinel, "load domain");
  auto outer = errors::Wrapf(inner, "mch {}", 7);
  EXPECT_EQ(outer.Text(), "mch 7: load domain: sentinel");
  EXPECT_EQ(outer.Message(), "mch 7");
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_EQ(errors::Cause(outer), Sentinel);
  EXPECT_TRUE(errors::Is(outer, Sentinel));
  EXPECT_TRUE(errors::Is(outer, inner));
  EXPECT_FALSE(errors::Is(inner, outer));
  EXPECT_EQ(fmt::format("{}", outer), "mch 7: load domain: sentinel");
}

TEST(Error, CauseOutlivesTheWrapper) {
  errors::Error cause;
  {
    auto root = errors::New("root");
    auto wrapped = errors::Wrap(root, "ctx");
    // From here root's node is kept alive only through the wrapper's owner, which Unwrap hands on
    // to the cause.
    root = errors::Error{};
    cause = errors::Cause(wrapped);
  }
  EXPECT_EQ(cause.Text(), "root");
}

// Formats that take every argument exactly once compile; the refused forms
// are guarded by the build (format_compile_fail.cpp).
TEST(Errorf, FieldsThatUseEveryArgument) {
  struct Case {
    errors::Error err;
    std::string want;
  };
  // 1.25 is exact in binary, so one decimal is a tie that rounds to the even digit, giving 1.2.
  const Case cases[] = {
      {errors::Errorf("plain"), "plain"},
      {errors::Errorf("{} and {}", 1, "two"), "1 and two"},
      {errors::Errorf("{{literal}} {}", 3), "{literal} 3"},
      {errors::Errorf("{1}-{0}-{1}", "a", "b"), "b-a-b"},
      {errors::Errorf("[{:>{}}]", "x", 3), "[  x]"},
      {errors::Errorf("{:.{}f}}}", 1.25, 1), "1.2}"},
      {errors::Errorf("100%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
  // The comma discards the call's result, so this only requires the check to pass at compile time;
  // the three arguments are two values and a nested width.
  static_assert((errors::detail::CheckFormatFields("{} {:{}}", 3), true));
}

}  // namespace
