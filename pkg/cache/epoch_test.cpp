/*
 * Counts destructor runs to check when retired objects are freed, with pins held on the same or
 * another thread. Two flags under a mutex and condition variable fix the order of pinning,
 * retiring and release. Closing a Garbage scope retires its objects.
 */
#include "pkg/cache/epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sharesrv::cache::epoch {
namespace {

// Bumps a counter local to the test, so it must be freed before that test returns.
struct Tracked {
  explicit Tracked(std::atomic<int>* f) : freed(f) {}
  ~Tracked() { freed->fetch_add(1); }
  std::atomic<int>* freed;
};

// What a pinned reader might still see outlives its pin, and no longer.
TEST(Epoch, APinHoldsBackWhatWasRetiredMeanwhile) {
  std::atomic<int> freed{0};
  std::mutex mu;
  std::condition_variable cv;
  bool pinned = false, release = false;
  std::thread reader([&] {
    Pin pin;
    std::unique_lock lock(mu);
    pinned = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pinned; });
  }
  {
    Garbage g;
    g.Add(new Tracked(&freed));
  }
  Reclaim();
  EXPECT_EQ(freed.load(), 0);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The pin outlives the lock in the reader, so only the join proves it has ended.
  reader.join();
  Reclaim();
  EXPECT_EQ(freed.load(), 1);
}

TEST(Epoch, WithoutPinsGarbageGoesAtOnce) {
  std::atomic<int> freed{0};
  {
    Garbage g;
    g.Add(new Tracked(&freed));
    g.Add(new Tracked(&freed));
    g.Add(static_cast<Tracked*>(nullptr));
  }
  EXPECT_EQ(freed.load(), 2);
}

// A pin that began after the retirement does not hold it back; pins nest.
TEST(Epoch, ALaterPinDoesNotHoldBack) {
  std::atomic<int> freed{0};
  std::mutex mu;
  std::condition_variable cv;
  bool pinned = false, release = false;
  std::thread later;
  {
    Pin outer;
    { Pin nested; }  // the outer pin still holds
    {
      Garbage g;
      g.Add(new Tracked(&freed));
    }
    // The thread's own pin is among those noted, so the batch is queued without waiting.
    EXPECT_EQ(freed.load(), 0);
    later = std::thread([&] {
      Pin pin;
      std::unique_lock lock(mu);
      pinned = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pinned; });
  }
  // The outer pin has ended and moved its count on, say from 1 to 2; the later pin was never noted
  // in the batch.
  Reclaim();
  EXPECT_EQ(freed.load(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  later.join();
}

TEST(Epoch, ThreadIndexIsFixedPerThread) {
  size_t mine = ThreadIndex();
  EXPECT_EQ(ThreadIndex(), mine);
  size_t other = mine;
  // A reused slot still gets a new index, as the counter only grows.
  std::thread([&] { other = ThreadIndex(); }).join();
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace sharesrv::cache::epoch
