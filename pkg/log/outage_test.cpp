#include "pkg/log/outage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/log/testing.h"

namespace sharesrv::log {
namespace {

// The part of a line from "msg" on (the time and caller vary).
std::vector<std::string> Tails(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto lv = l.substr(0, l.find(','));
    auto at = l.find("\"msg\"");
    out.push_back(lv + " " + (at == std::string::npos ? l : l.substr(at)));
  }
  return out;
}

class OutageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    capture_ = std::make_unique<CaptureForTest>();
    ASSERT_FALSE(Init("", "info"));
  }
  void TearDown() override {
    capture_.reset();
    ResetForTest();
  }
  std::unique_ptr<CaptureForTest> capture_;
};

// One warning when failures start, one entry when calls succeed again with
// the count between; nothing for the failures in between nor for successes
// while all is well.
TEST_F(OutageLogTest, LogsTheTransitionsOnly) {
  OutageLog outages("mysql", "127.0.0.1:3306", "database", "share");
  const errors::Error down = errors::New("context deadline exceeded");
  outages.Succeeded();
  outages.Failed(down);
  outages.Failed(down);
  outages.Failed(errors::New("Error 2013 (HY000): Lost connection"));
  outages.Succeeded();
  outages.Succeeded();
  outages.Failed(down);
  EXPECT_EQ(
      Tails(capture_->Lines()),
      (std::vector<std::string>{
          R"({"lv":"warn" "msg":"mysql failing","addr":"127.0.0.1:3306","database":"share","error":"context deadline exceeded"})",
          R"({"lv":"info" "msg":"mysql answers again","addr":"127.0.0.1:3306","database":"share","failed_calls":3})",
          R"({"lv":"warn" "msg":"mysql failing","addr":"127.0.0.1:3306","database":"share","error":"context deadline exceeded"})",
      }));
}

TEST_F(OutageLogTest, WithoutAFurtherKey) {
  OutageLog outages("redis", "127.0.0.1:6379");
  outages.Failed(errors::New("i/o timeout"));
  outages.Succeeded();
  EXPECT_EQ(
      Tails(capture_->Lines()),
      (std::vector<std::string>{
          R"({"lv":"warn" "msg":"redis failing","addr":"127.0.0.1:6379","error":"i/o timeout"})",
          R"({"lv":"info" "msg":"redis answers again","addr":"127.0.0.1:6379","failed_calls":1})",
      }));
}

}  // namespace
}  // namespace sharesrv::log
