/*
 * Checks exact matching in the two list searches and both branches of the text choice.
 */
#include "internal/utils/slices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sharesrv::utils {
namespace {

TEST(InSlice, Strings) {
  // The empty text is an element here, so searching for "" succeeds; a change of case, a mere
  // prefix or a trailing blank does not match.
  const std::vector<std::string> list = {"ios", "android", ""};
  struct Case {
    std::string_view value;
    bool want;
  };
  const Case cases[] = {{"ios", true},  {"android", true}, {"", true},
                        {"IOS", false}, {"io", false},     {"ios ", false}};
  for (const auto& c : cases) EXPECT_EQ(InSliceString(c.value, list), c.want) << c.value;
  EXPECT_FALSE(InSliceString("ios", std::vector<std::string>{}));
  // The elements may be of any type convertible to string_view, not just std::string.
  EXPECT_TRUE(InSliceString("b", std::vector<std::string_view>{"a", "b"}));
}

TEST(InSlice, Int32) {
  // The elements must be exactly int32_t; a list of int64_t would not compile.
  const std::vector<int32_t> list = {440305, 0, -1};
  EXPECT_TRUE(InSliceInt32(440305, list));
  EXPECT_TRUE(InSliceInt32(0, list));
  EXPECT_TRUE(InSliceInt32(-1, list));
  EXPECT_FALSE(InSliceInt32(440300, list));
  EXPECT_FALSE(InSliceInt32(1, std::vector<int32_t>{}));
}

TEST(IfString, Picks) {
  EXPECT_EQ(IfString(true, "a", "b"), "a");
  EXPECT_EQ(IfString(false, "a", "b"), "b");
}

}  // namespace
}  // namespace sharesrv::utils
