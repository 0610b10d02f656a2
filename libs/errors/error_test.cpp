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
    root = errors::Error{};
    cause = errors::Cause(wrapped);
  }
  EXPECT_EQ(cause.Text(), "root");
}

}  // namespace
