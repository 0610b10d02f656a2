#include "internal/wxid/wxid.h"

#include <gtest/gtest.h>

#include "pkg/db/db.h"
#include "testing/querylog/querylog.h"

namespace sharesrv::wxid {
namespace {

class WxidTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Relations: 1 (A, C) active; 2 (A, off) inactive; 3 (B, C) active with
    // an inactive access; 4 (D, C) active whose id is disabled for m1.
    ASSERT_EQ(testkit::OpenLoggedSchema(
                  "INSERT INTO wechat_relation(`id`,`app_id`,`channel_id`,`status`) VALUES "
                  "(1,'A','C',1),(2,'A','off',0),(3,'B','C',1),(4,'D','C',1);"
                  "INSERT INTO wechat_access(`wechat_appid`,`relation_id`,`status`) VALUES "
                  "('wxA',1,1),('wxOff',2,1),('wxB',3,0),('wxD',4,1);"
                  "INSERT INTO wechat_appid(`wechat_app_id`,`mch_id`,`status`) VALUES "
                  "('wxA','m1',1),('wxOff','m1',1),('wxB','m1',1),('wxD','m1',0),('wxD','m2',1)"),
              "");
  }
  static void TearDownTestSuite() { db::Close(); }
};

TEST_F(WxidTest, OnlyFullyEnabledIdsAnswer) {
  struct Case {
    const char* mch;
    const char* app;
    const char* channel;
    const char* want;  // nullptr: no rows
  } cases[] = {
      {"m1", "A", "C", "wxA"},     {"m2", "A", "C", nullptr},  // not the merchant's id
      {"m1", "A", "off", nullptr}, {"m1", "B", "C", nullptr}, {"m1", "D", "C", nullptr},
      {"m2", "D", "C", "wxD"},     {"m1", "A", "", nullptr},
  };
  for (const auto& c : cases) {
    auto [id, err] = GetWechatAppID(c.mch, c.app, c.channel);
    if (c.want == nullptr) {
      EXPECT_EQ(err, db::ErrNoRows) << c.mch << c.app << c.channel;
      EXPECT_EQ(id, "");
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(id, c.want);
    }
  }
}

}  // namespace
}  // namespace sharesrv::wxid
