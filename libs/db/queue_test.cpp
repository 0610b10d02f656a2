/*
 * Checks the statement queue against a real MySQL server and against a pool double that can hold a
 * statement in mid-run. The double records when each statement starts and ends, so a test can wait
 * until the worker is busy, act on the queue, then clear the hold and look at what ran. The last
 * test drives the package-wide Start and Stop through Database::Queue, and its state lasts for the
 * rest of the process.
 */
#include "libs/db/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/db/cache.h"
#include "libs/db/database.h"
#include "pkg/db/pool.h"
#include "testing/mysqld/mysqld.h"

namespace libs::db {
namespace {

using namespace std::chrono_literals;

// Runs statements one at a time, noting overlaps; a statement can be held.
class SlowPool final : public SQLPool {
 public:
  errors::Result<Rows> Query(std::string_view, std::span<const Value>) override { return {}; }
  errors::Result<ExecResult> Exec(std::string_view sql, std::span<const Value>) override {
    std::unique_lock lock(mu);
    // The wait below gives up mu, so a second Exec could enter while the first is held; it would
    // find running at 1 and set overlapped.
    if (running++ > 0) overlapped = true;
    started.emplace_back(sql);
    changed.notify_all();
    // With hold false this returns at once. The 5 s limit lets the worker end, and so be joined,
    // even if a failed assertion skips the release.
    changed.wait_for(lock, 5s, [&] { return !hold; });
    done.emplace_back(sql);
    running--;
    changed.notify_all();
    return {};
  }
  void Close() override {}

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> started, done;
  int running = 0;
  bool overlapped = false;
  bool hold = false;
};

TEST(Queue, RunsInOrderOneAtATimeOnRealServer) {
  auto& s = sharesrv::testkit::MysqlServer::Shared();
  ASSERT_EQ(s.CreateDatabase("queue"), "");
  ASSERT_EQ(s.RootExec("CREATE TABLE q (seq INT PRIMARY KEY AUTO_INCREMENT, v INT)", "queue"), "");
  auto pool = std::make_shared<sharesrv::db::Pool>(s.Config("queue"));

  QueueList queue;
  queue.Start();
  Database d{"mysql", WrapPool(pool)};
  // The values are out of numeric order, so reading them back by seq as 3, 1, 2 shows arrival
  // order and not a sort by value.
  for (int v : {3, 1, 2}) {
    EXPECT_TRUE(queue.Push(QueueItem{d.DB, "INSERT INTO q (v) VALUES (?)", {Value(v)}}));
  }
  std::vector<int> got;
  // Inserts run in the background, so the table is polled for about 2 s; got is cleared each round
  // to avoid counting rows twice.
  for (int i = 0; i < 100 && got.size() < 3; i++) {
    std::this_thread::sleep_for(20ms);
    got.clear();
    auto [rows, err] = d.Select("SELECT v FROM q ORDER BY seq");
    ASSERT_FALSE(err);
    for (auto& r : rows) got.push_back(static_cast<int>(r.GetInt("v")));
  }
  EXPECT_EQ(got, (std::vector<int>{3, 1, 2}));
  queue.Stop();
  // Closed only after Stop has joined the worker, which runs its statements on this pool.
  pool->Close();
}

TEST(Queue, StopRunsTheTakenStatementAndDropsTheRest) {
  auto pool = std::make_shared<SlowPool>();
  pool->hold = true;
  QueueList queue;
  queue.Start();
  for (const char* q : {"first", "second", "third"})
    ASSERT_TRUE(queue.Push(QueueItem{pool, q, {}}));
  {
    // Waits until the worker has taken "first"; stopping earlier could drop that one too and leave
    // done empty.
    std::unique_lock lock(pool->mu);
    ASSERT_TRUE(pool->changed.wait_for(lock, 5s, [&] { return !pool->started.empty(); }));
  }
  // Stop joins the worker, which is still held, so it needs its own thread while this one clears
  // the hold.
  std::thread stopper([&] { queue.Stop(); });
  // Stop empties the queue before it waits for the statement in hand.
  for (int i = 0; i < 1000 && queue.Size() != 0; i++) std::this_thread::sleep_for(5ms);
  // Stop sets quit_ and clears the list under one lock, so once the size is 0 the worker cannot
  // pick up "second" after the release.
  ASSERT_EQ(queue.Size(), 0u);
  {
    std::lock_guard lock(pool->mu);
    pool->hold = false;
    pool->changed.notify_all();
  }
  stopper.join();
  EXPECT_EQ(pool->done, (std::vector<std::string>{"first"}));
  EXPECT_FALSE(pool->overlapped);
  EXPECT_FALSE(queue.Push(QueueItem{pool, "late", {}}));  // stopped: refused
}

// Two threads stopping at once must not both join the worker, and each
// returns only once the statement in hand has run.
TEST(Queue, ConcurrentStopsBothWaitForTheWorker) {
  auto pool = std::make_shared<SlowPool>();
  pool->hold = true;
  QueueList queue;
  queue.Start();
  ASSERT_TRUE(queue.Push(QueueItem{pool, "held", {}}));
  {
    std::unique_lock lock(pool->mu);
    ASSERT_TRUE(pool->changed.wait_for(lock, 5s, [&] { return !pool->started.empty(); }));
  }
  std::mutex seen_mu;
  std::vector<size_t> done_at_return;
  auto stop = [&] {
    queue.Stop();
    // Reads done right after Stop returns: a size of 0 would mean this caller came back before the
    // held statement finished.
    std::lock_guard pool_lock(pool->mu);
    std::lock_guard lock(seen_mu);
    done_at_return.push_back(pool->done.size());
  };
  std::thread a(stop), b(stop);
  std::this_thread::sleep_for(50ms);  // let both reach the wait
  {
    std::lock_guard lock(pool->mu);
    pool->hold = false;
    pool->changed.notify_all();
  }
  a.join();
  b.join();
  EXPECT_EQ(done_at_return, (std::vector<size_t>{1, 1}));
  queue.Stop();  // and once more afterwards
  EXPECT_FALSE(queue.Push(QueueItem{pool, "late", {}}));
}

TEST(Queue, BoundedAndOrdered) {
  auto pool = std::make_shared<SlowPool>();
  // No worker runs yet, so nothing drains the list and the third push surely meets the limit of 2.
  QueueList queue(2);
  EXPECT_TRUE(queue.Push(QueueItem{pool, "a", {}}));
  EXPECT_TRUE(queue.Push(QueueItem{pool, "b", {}}));
  EXPECT_FALSE(queue.Push(QueueItem{pool, "c", {}}));  // full
  queue.Start();
  // Stop drops whatever is still queued, so both statements get up to about 1 s to finish first.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lock(pool->mu);
      if (pool->done.size() == 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  queue.Stop();
  EXPECT_EQ(pool->done, (std::vector<std::string>{"a", "b"}));
}

TEST(Queue, PackageStartMakesCacheAndWorker) {
  // Holds only if nothing called Start earlier in this process, since Stop leaves the package
  // queue in place.
  EXPECT_EQ(PackageQueue(), nullptr);
  Database d{"mysql", std::make_shared<SlowPool>()};
  d.Queue("dropped before start");  // warned, not run
  Start();
  ASSERT_NE(PackageQueue(), nullptr);
  EXPECT_TRUE(Cache().Get("k") == std::nullopt);
  d.Queue("after start", 1);
  Stop();
  Stop();                 // a second stop is harmless
  d.Queue("after stop");  // refused by the stopped queue
}

}  // namespace
}  // namespace libs::db
