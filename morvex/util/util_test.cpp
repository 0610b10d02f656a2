/*
 * Checks the address override and lookup, and the escaping of peer text for the log.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "morvex/util/escape.h"
#include "morvex/util/localip.h"

namespace morvex::util {
namespace {

TEST(LocalIPv4, OverrideWinsAndLookupNeverGivesLoopback) {
  ASSERT_EQ(setenv(kLocalIPv4Env, "127.0.0.1", 1), 0);
  EXPECT_EQ(GetLocalIPv4(), "127.0.0.1");
  ASSERT_EQ(unsetenv(kLocalIPv4Env), 0);
  std::string found = GetLocalIPv4();
  // An empty result passes too, so the test holds on a host with only loopback.
  EXPECT_FALSE(found.starts_with("127.")) << found;
  // Leaves the override set for whatever runs later in this process.
  ASSERT_EQ(setenv(kLocalIPv4Env, "127.0.0.1", 1), 0);
}

TEST(EscapeForLog, ControlCharactersCannotBreakTheLine) {
  EXPECT_EQ(EscapeForLog("plain"), "plain");
  EXPECT_EQ(EscapeForLog("a\nb\r\x1b[2J\"q\""), "a\\nb\\r\\x1b[2J\\\"q\\\"");
}

}  // namespace
}  // namespace morvex::util
