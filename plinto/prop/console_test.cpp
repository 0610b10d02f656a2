/*
 * Checks the console's lines as whole strings, with clock, time zone and output all under the
 * test's control. Lines go through the sink into `lines_`, while the service's JSON log is
 * captured apart to show that nothing reaches it.
 */
#include "plinto/prop/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/log/testing.h"
#include "pkg/time/clock.h"

namespace plinto::prop {
namespace {

using namespace std::chrono_literals;

// In a POSIX TZ string the sign is reversed, so "CST-8" lies 8 hours east and 06:07 UTC prints as
// 14:07. The extra 42900 microseconds must show as .042: milliseconds are cut off, not rounded.
// The sink holds `this`, so TearDown has to remove it before the fixture is destroyed.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 6;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    auto at = sharesrv::time::FromUnixSeconds(timegm(&tm)) + 42900us;
    sharesrv::time::SetNowForTest([at] { return at; });
    console::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
    sharesrv::log::ResetForTest();
    json_ = std::make_unique<sharesrv::log::CaptureForTest>();
  }
  void TearDown() override {
    json_.reset();
    sharesrv::log::ResetForTest();
    console::SetOutputForTest(nullptr);
    sharesrv::time::SetNowForTest(nullptr);
  }

  std::vector<std::string> lines_;
  std::unique_ptr<sharesrv::log::CaptureForTest> json_;
};

// Every level is written whatever the service's log level, and none of it
// reaches the service's JSON log.
TEST_F(ConsoleTest, EveryLevelApartFromTheServiceLog) {
  ASSERT_FALSE(sharesrv::log::Init("", "fatal"));
  // Has to stand directly above the first log call, since the expected caller lines are counted
  // from here.
  int line = __LINE__ + 1;
  console::Debugf("debug {}", 1);
  console::Infof("reconnection successfully");
  console::Warnf("{} closed, remote addr {}", "", "127.0.0.1:7100");
  console::Errorf("failed to reconn server: {}", "refused");
  const std::string at = "2024-03-05T14:07:09.042+0800\t";
  const std::string caller = "prop/console_test.cpp:";
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0], at + "DEBUG\t" + caller + std::to_string(line) + "\tdebug 1\n");
  EXPECT_EQ(lines_[1],
            at + "INFO\t" + caller + std::to_string(line + 1) + "\treconnection successfully\n");
  EXPECT_EQ(lines_[2], at + "WARN\t" + caller + std::to_string(line + 2) +
                           "\t closed, remote addr 127.0.0.1:7100\n");
  EXPECT_EQ(lines_[3], at + "ERROR\t" + caller + std::to_string(line + 3) +
                           "\tfailed to reconn server: refused\n");
  EXPECT_TRUE(json_->Lines().empty());
}

// The instant stays the same and only the zone changes: 06:07 UTC less 3:30 is 02:37. The 29
// characters compared are the stamp of 28 and its tab.
TEST_F(ConsoleTest, ZoneOffsetFollowsTheHost) {
  setenv("TZ", "XYZ+3:30", 1);  // 3.5 hours west of UTC
  tzset();
  console::Infof("x");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].substr(0, 29), "2024-03-05T02:37:09.042-0330\t") << lines_[0];
}

}  // namespace
}  // namespace plinto::prop
