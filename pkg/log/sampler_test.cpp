#include "pkg/log/sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sharesrv::log {
namespace {

using namespace std::chrono_literals;

const time::TimePoint kSamplerT0 = time::FromUnixSeconds(1709618829);

// How many of `n` entries of one text the sampler admits at `at`.
int AdmitN(Sampler& s, Level lvl, const std::string& msg, int n, time::TimePoint at) {
  int admitted = 0;
  for (int i = 0; i < n; ++i) admitted += s.Admit(lvl, msg, at) ? 1 : 0;
  return admitted;
}

TEST(Sampler, FirstHundredThenEveryHundredthPerLevelAndText) {
  Sampler s;
  EXPECT_EQ(AdmitN(s, Level::Info, "same", 250, kSamplerT0), 101);  // 1..100 and the 200th
  EXPECT_EQ(AdmitN(s, Level::Warn, "same", 5, kSamplerT0), 5);      // another level counts apart
  EXPECT_EQ(AdmitN(s, Level::Info, "same!", 5, kSamplerT0), 5);     // another text counts apart
  EXPECT_EQ(AdmitN(s, Level::Info, "same", 50, kSamplerT0 + 999ms), 1);  // 251..300: the 300th
  EXPECT_EQ(AdmitN(s, Level::Info, "same", 150, kSamplerT0 + 1s), 100);  // a new window
}

// Texts are counted by their whole value: two texts that a table of hashed
// slots would put together ("load domain" and "player 299 saved" share a
// slot of 1024 under FNV-1a) never share a count.
TEST(Sampler, ATextIsNeverCountedWithAnother) {
  Sampler s;
  EXPECT_EQ(AdmitN(s, Level::Info, "load domain", 150, kSamplerT0), 100);
  EXPECT_EQ(AdmitN(s, Level::Info, "player 299 saved", 1, kSamplerT0), 1);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(s.Admit(Level::Info, "once " + std::to_string(i), kSamplerT0)) << i;
  }
}

TEST(Sampler, AClockStepBackOpensANewWindow) {
  Sampler s;
  EXPECT_EQ(AdmitN(s, Level::Info, "m", 150, kSamplerT0), 100);
  // An hour back: the window opened at kSamplerT0 must not go on for an hour.
  EXPECT_EQ(AdmitN(s, Level::Info, "m", 150, kSamplerT0 - 1h), 100);
  // Forward again to within a second of kSamplerT0 - 1h is still that new window.
  EXPECT_EQ(AdmitN(s, Level::Info, "m", 100, kSamplerT0 - 1h + 500ms), 1);
}

TEST(Sampler, ATextWithoutRoomIsWrittenUncounted) {
  Sampler s(3);
  for (const char* m : {"a", "b", "c"}) EXPECT_EQ(AdmitN(s, Level::Info, m, 150, kSamplerT0), 100);
  // The table is full of open windows: a fourth text is never dropped.
  EXPECT_EQ(AdmitN(s, Level::Info, "d", 250, kSamplerT0 + 10ms), 250);
  EXPECT_EQ(AdmitN(s, Level::Info, "a", 1, kSamplerT0 + 10ms), 0);  // "a" still counted
  // Once the windows are over they make room, and "d" is sampled.
  EXPECT_EQ(AdmitN(s, Level::Info, "d", 250, kSamplerT0 + 2s), 101);
}

TEST(Sampler, ConcurrentCallersShareOneCount) {
  Sampler s;
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] { admitted += AdmitN(s, Level::Error, "busy", kEach, kSamplerT0); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 100 + (kThreads * kEach - 100) / 100);
}

}  // namespace
}  // namespace sharesrv::log
