/*
 * Checks the wait totals under concurrent adds, through Timer, with a negative time and in the
 * text report. Each test adds to a kind of its own, so the counts of one do not disturb another's
 * differences.
 */
#include "pkg/waits/waits.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace sharesrv::waits {
namespace {

using namespace std::chrono_literals;

// The totals are process-wide, so every check works on differences.
TEST(WaitsTest, ConcurrentAddsAreAllCounted) {
  Total before = Read(Kind::kRedis);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10'000; ++i) Add(Kind::kRedis, 3us);
    });
  }
  for (auto& t : threads) t.join();
  Total after = Read(Kind::kRedis);
  // 8 threads with 10,000 adds make 80,000 waits, and at 3 us each 240 ms; a lost update would
  // leave either sum short.
  EXPECT_EQ(after.count - before.count, 80'000u);
  EXPECT_EQ(after.time - before.time, 240ms);
}

TEST(WaitsTest, TimerAddsTheElapsedTimeToItsKindOnly) {
  Total kafka = Read(Kind::kKafka);
  Total rpc = Read(Kind::kRPC);
  {
    Timer t(Kind::kKafka);
    std::this_thread::sleep_for(20ms);
  }
  // Read after the block, because Timer adds its time in its destructor. The sleep may last longer
  // than asked, so the time has only a lower bound.
  EXPECT_EQ(Read(Kind::kKafka).count, kafka.count + 1);
  EXPECT_GE(Read(Kind::kKafka).time - kafka.time, 20ms);
  EXPECT_EQ(Read(Kind::kRPC).count, rpc.count);
}

TEST(WaitsTest, NegativeElapsedCountsAsZero) {
  Total before = Read(Kind::kQueue);
  Add(Kind::kQueue, -5ms);
  EXPECT_EQ(Read(Kind::kQueue).count, before.count + 1);
  EXPECT_EQ(Read(Kind::kQueue).time, before.time);
}

TEST(WaitsTest, ReportHasOneLinePerKindWithItsTotals) {
  Add(Kind::kMySQL, 1500us);
  Total t = Read(Kind::kMySQL);
  std::istringstream in(Report());
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string name;
    uint64_t count = 0;
    double ms = 0, mean = 0;
    ASSERT_TRUE(f >> name >> count >> ms >> mean) << line;
    names.push_back(name);
    if (name == "mysql") {
      EXPECT_GE(count, t.count);
      // The 1.5 ms are this test's own wait; earlier waits in the process can only raise the sum.
      EXPECT_GE(ms, 1.5);
      // The mean is printed with one decimal, hence the tolerance.
      EXPECT_NEAR(mean, ms * 1000 / count, 0.1);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"queue", "mysql", "redis", "kafka", "rpc"}));
}

}  // namespace
}  // namespace sharesrv::waits
