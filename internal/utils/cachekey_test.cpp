/*
 * Checks that cache keys keep the boundaries between their parts: lists that look alike when
 * joined get different keys, a key of leading parts works as a prefix, and splitting restores the
 * list.
 */
#include "internal/utils/cachekey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sharesrv::utils {
namespace {

TEST(CacheKey, PartsThatJoinAlikeGiveDifferentKeys) {
  // Each pair would collide if the parts were joined with "_".
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {CacheKey({"a_b", "c"}), CacheKey({"a", "b_c"})},
      {CacheKey({"a", "", "b"}), CacheKey({"a", "_b"})},
      {CacheKey({"1:a", "b"}), CacheKey({"1", "a", "b"})},
      {CacheKey({"", ""}), CacheKey({""})},
      {CacheKey({"m", "t", "", ""}), CacheKey({"m", "t", ""})},
  };
  // The third pair gives "3:1:a1:b" and "1:11:a1:b": a colon inside a part does no harm because
  // the length before it covers it.
  for (const auto& [x, y] : pairs) EXPECT_NE(x, y) << x;
  EXPECT_EQ(CacheKey({"m1", "tag"}), CacheKey({"m1", "tag"}));
}

TEST(CacheKey, BytesAndAppend) {
  // Lengths count bytes, not characters: the two Chinese characters take 6 in UTF-8.
  EXPECT_EQ(CacheKey({"ab", "", "广东", "1234567890"}), "2:ab0:6:广东10:1234567890");
  EXPECT_EQ(CacheKey({}), "");
  std::string buf = "x";
  AppendCacheKey(buf, {"m", "tag"});
  EXPECT_EQ(buf, "x" + CacheKey({"m", "tag"}));
}

TEST(CacheKey, PrefixOfLeadingPartsMatchesOnlyThoseParts) {
  const std::string mine = CacheKey({"a"});
  EXPECT_TRUE(CacheKey({"a", "x", "y"}).starts_with(mine));
  EXPECT_TRUE(CacheKey({"a"}).starts_with(mine));
  for (const auto& other :
       {CacheKey({"a_b", "x"}), CacheKey({"ab"}), CacheKey({"", "a"}), CacheKey({"a1", "x"})}) {
    EXPECT_FALSE(other.starts_with(mine)) << other;
  }
  const std::string tag = CacheKey({"m", "t"});
  EXPECT_TRUE(CacheKey({"m", "t", "app", "ch"}).starts_with(tag));
  EXPECT_FALSE(CacheKey({"m", "t_x", "app"}).starts_with(tag));
  EXPECT_FALSE(CacheKey({"m", "tt"}).starts_with(tag));
}

TEST(CacheKey, SplitGivesThePartsBack) {
  const std::vector<std::vector<std::string_view>> lists = {
      {}, {""}, {"a", "b"}, {"a_b", "", "1:x", "广东"}, {"", ""}};
  for (const auto& parts : lists) {
    std::string key;
    // CacheKey takes an initializer_list, which cannot be built from a vector at run time, so the
    // sizes are spelled out. The default branch reads four parts; a list of three would be indexed
    // past its end.
    switch (parts.size()) {
      case 0:
        key = CacheKey({});
        break;
      case 1:
        key = CacheKey({parts[0]});
        break;
      case 2:
        key = CacheKey({parts[0], parts[1]});
        break;
      default:
        key = CacheKey({parts[0], parts[1], parts[2], parts[3]});
        break;
    }
    auto back = SplitCacheKey(key);
    ASSERT_TRUE(back.has_value()) << key;
    EXPECT_EQ(*back, parts) << key;
  }
  // In order: no colon, a length beyond the text, no digits, a sign, a letter inside the length,
  // and a good part followed by a rest without a colon.
  for (std::string_view bad : {"x", "3:ab", ":a", "-1:a", "1a:b", "2:ab5"}) {
    EXPECT_FALSE(SplitCacheKey(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sharesrv::utils
