#include "pkg/waits/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"
#include "pkg/waits/waits.h"

namespace sharesrv::waits {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Snapshot = std::array<uint64_t, kBuckets>;

// The one bucket that gained one count since `before` (the histograms are
// the process's), or kBuckets when not exactly one did.
size_t OnlyBucket(const Snapshot& now, const Snapshot& before = {}) {
  size_t at = kBuckets;
  for (size_t b = 0; b < kBuckets; ++b) {
    if (now[b] == before[b]) continue;
    if (at != kBuckets || now[b] - before[b] != 1) return kBuckets;
    at = b;
  }
  return at;
}

TEST(RequestTest, BucketsAreEightPerDoubling) {
  struct Case {
    std::chrono::nanoseconds d;
    size_t want;
  } cases[] = {
      {0ns, 0}, {-5us, 0}, {1us, 0}, {2us, 8}, {4us, 16}, {1ms, 79}, {1h, kBuckets - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(BucketOf(c.d), c.want) << c.d.count();
  for (size_t i : {size_t{0}, size_t{7}, size_t{80}, size_t{150}}) {
    EXPECT_EQ(BucketOf(BucketUpper(i) - 2ns), i) << i;
    EXPECT_EQ(BucketOf(BucketUpper(i) + 2ns), i + 1) << i;
  }
}

// Two requests of different classes interleave on one thread, suspending
// in between: each is credited its own waits only, and its figures go to
// its own class.
TEST(RequestTest, EachTaskCreditsItsOwnRequest) {
  std::map<std::pair<std::string, Figure>, Snapshot> before;
  for (const char* cls : {"req-test-a", "req-test-b"}) {
    for (size_t f = 0; f < kFigures; ++f)
      before[{cls, Figure(f)}] = ReadFigure(cls, Figure(f));
  }
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  task::Event a_waits, b_done;
  const auto since = Clock::now() - 40ms;
  rt.Spawn([&] {
    Request r("req-test-a", since);
    Add(Kind::kMySQL, 5ms);
    AddStatement(3ms);
    a_waits.Set();
    b_done.Wait();  // b's waits come meanwhile, on this thread
    Add(Kind::kMySQL, 5ms);
  });
  rt.Spawn([&] {
    a_waits.Wait();
    {
      Request r("req-test-b", since);
      Add(Kind::kMySQL, 20ms);
      AddStatement(19ms);
    }
    Add(Kind::kMySQL, 7ms);  // after its request: nobody's
    b_done.Set();
  });
  ASSERT_FALSE(rt.Shutdown(30s));

  struct Case {
    const char* cls;
    Figure f;
    std::chrono::nanoseconds at_least;  // the figure, up to the time the tasks took
    bool exact;
  } cases[] = {
      {"req-test-a", Figure::kTotal, 40ms, false},
      {"req-test-a", Figure::kMySQL, 10ms, true},
      {"req-test-a", Figure::kOutsideMySQL, 30ms, false},
      {"req-test-a", Figure::kOutsideStatement, 37ms, false},
      {"req-test-a", Figure::kStart, 40ms, false},
      {"req-test-a", Figure::kPool, 7ms, true},
      {"req-test-b", Figure::kTotal, 40ms, false},
      {"req-test-b", Figure::kMySQL, 20ms, true},
      {"req-test-b", Figure::kOutsideMySQL, 20ms, false},
      {"req-test-b", Figure::kOutsideStatement, 21ms, false},
      {"req-test-b", Figure::kStart, 40ms, false},
      {"req-test-b", Figure::kPool, 1ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + " " + std::string(FigureName(c.f)));
    size_t b = OnlyBucket(ReadFigure(c.cls, c.f), before[{c.cls, c.f}]);
    ASSERT_LT(b, kBuckets);
    if (c.exact) {
      EXPECT_EQ(b, BucketOf(c.at_least));
    } else {
      EXPECT_GE(b, BucketOf(c.at_least));
    }
  }
  // The page's line of a's MySQL figure: its count and a's bucket.
  const uint64_t n = ReadFigure("req-test-a", Figure::kMySQL)[BucketOf(10ms)];
  std::string page = RequestReport();
  EXPECT_NE(page.find(" " + std::to_string(BucketOf(10ms)) + ":" + std::to_string(n)),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("request req-test-a mysql "), std::string::npos) << page;
}

// A plain thread has no request: its waits credit nothing and the totals
// still count them.
TEST(RequestTest, WaitsOutsideARequestOnlyCount) {
  Total before = Read(Kind::kMySQL);
  const Snapshot figure = ReadFigure("req-test-thread", Figure::kMySQL);
  {
    Request r("req-test-thread", Clock::now());
    Add(Kind::kMySQL, 1ms);
  }
  EXPECT_EQ(Read(Kind::kMySQL).count - before.count, 1u);
  EXPECT_EQ(OnlyBucket(ReadFigure("req-test-thread", Figure::kMySQL), figure), 0u);
}

}  // namespace
}  // namespace sharesrv::waits
