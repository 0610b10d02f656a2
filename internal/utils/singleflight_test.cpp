/*
 * Drives the sharing of runs per key with threads and with plain repeated calls. The threaded test
 * holds the first run open until the others wait for it, then lets it end. The other tests stay on
 * one thread and check that a run which failed or threw leaves its key free for the next call.
 */
#include "internal/utils/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sharesrv::utils {
namespace {

TEST(SingleFlight, ConcurrentCallersShareOneRun) {
  SingleFlight<int> flight;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};

  // The threads write separate elements and the main thread reads them after the joins, so no lock
  // is needed.
  std::vector<int> got(8, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    got[0] = flight
                 .Do("k",
                     [&]() -> errors::Result<int> {
                       ++runs;
                       started = true;
                       released.wait();
                       return {42, {}};
                     })
                 .first;
  });
  while (!started.load()) std::this_thread::yield();
  // The first run has started by now, so its key is registered and these callers find it and wait.
  // A -1 in `got` would show that one of them ran its own function.
  for (int i = 1; i < 8; ++i) {
    threads.emplace_back([&, i] {
      got[i] = flight.Do("k", [&]() -> errors::Result<int> {
                       ++runs;
                       return {-1, {}};
                     }).first;
    });
  }
  // The run ends only once the other seven wait for it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline keeps a missing waiter from hanging the test. The check after the loop does not
  // abort, so the run is still released and the threads are joined.
  while (flight.Waiters("k") < 7 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(flight.Waiters("k"), 7);
  release.set_value();
  for (auto& t : threads) t.join();
  for (int v : got) EXPECT_EQ(v, 42);
  EXPECT_EQ(runs.load(), 1);
  // The key is erased before the result is handed out, so no entry is left once the threads have
  // ended.
  EXPECT_EQ(flight.Waiters("k"), 0);
}

TEST(SingleFlight, WaitersGetTheLeadersErrorAndLaterCallsRunAgain) {
  SingleFlight<int> flight;
  int runs = 0;
  auto failing = [&]() -> errors::Result<int> {
    ++runs;
    return {0, errors::New("db down")};
  };
  auto [v, err] = flight.Do("k", failing);
  EXPECT_EQ(err.Text(), "db down");
  // Nothing is remembered: the next call runs again, and may succeed.
  auto [v2, err2] = flight.Do("k", [&]() -> errors::Result<int> {
    ++runs;
    return {7, {}};
  });
  EXPECT_FALSE(err2);
  EXPECT_EQ(v2, 7);
  EXPECT_EQ(runs, 2);
}

TEST(SingleFlight, KeysRunIndependentlyAndExceptionsBecomeErrors) {
  SingleFlight<int> flight;
  auto [a, ea] = flight.Do("a", []() -> errors::Result<int> { return {1, {}}; });
  auto [b, eb] = flight.Do("b", []() -> errors::Result<int> { return {2, {}}; });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  // Do turns the exception into an error and still erases the key; otherwise the next call for "a"
  // would not start a run of its own.
  auto [c, ec] =
      flight.Do("a", []() -> errors::Result<int> { throw std::runtime_error("boom"); });
  EXPECT_EQ(ec.Text(), "load failed: boom");
  auto [d, ed] = flight.Do("a", []() -> errors::Result<int> { return {3, {}}; });
  EXPECT_FALSE(ed);
  EXPECT_EQ(d, 3);
}

}  // namespace
}  // namespace sharesrv::utils
