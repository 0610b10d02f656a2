/*
 * Checks the three name lookups against a database seeded with one province, one city in it and
 * one area in that city, for codes that exist and codes that do not.
 */
#include "internal/regions/regions.h"

#include <gtest/gtest.h>

#include "pkg/db/db.h"
#include "testing/querylog/querylog.h"

namespace sharesrv::regions {
namespace {

class RegionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The helper returns an error text, so an empty string means the schema and rows are in place.
    ASSERT_EQ(testkit::OpenLoggedSchema("INSERT INTO province VALUES (440000, '广东省');"
                                        "INSERT INTO city VALUES (440300, 440000, '深圳市');"
                                        "INSERT INTO area VALUES (440305, 440300, '南山区')"),
              "");
  }
  static void TearDownTestSuite() { db::Close(); }
};

TEST_F(RegionsTest, NamesByLevel) {
  struct Case {
    errors::Result<std::string> got;
    std::string want;
  } cases[] = {
      {GetProvinceName(440000), "广东省"},
      {GetCityName(440300), "深圳市"},
      {GetAreaName(440305), "南山区"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.got.second) << c.got.second.Text();
    EXPECT_EQ(c.got.first, c.want);
  }
}

TEST_F(RegionsTest, MissingCodeGivesNoRows) {
  // 440300 and 440000 do exist, but as a city and a province; asking at the wrong level shows that
  // each lookup reads its own table.
  for (auto [name, err] : {GetProvinceName(440300), GetCityName(440000), GetAreaName(0)}) {
    EXPECT_EQ(err, db::ErrNoRows);
    EXPECT_EQ(name, "");
  }
}

}  // namespace
}  // namespace sharesrv::regions
