/*
 * Runs queued jobs on a fixed set of threads that share one State with the pool object. TryPost
 * appends under mu and wakes a worker, which takes the front job and runs it unlocked. Stop sets
 * stopping, waits on done_cv until alive is zero or the bound passes, then joins or detaches the
 * threads.
 */
#include "pkg/web/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace sharesrv::web {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;              // jobs or stop
  std::condition_variable done_cv;         // a thread ended
  std::deque<std::function<void()>> jobs;  // guarded by mu
  size_t running = 0;                      // guarded by mu
  size_t alive = 0;                        // guarded by mu
  bool stopping = false;                   // guarded by mu
  bool stopped = false;                    // Stop ran; owner only
  // Both sizes are set before the first worker starts and only read afterwards, so Threads() needs
  // no lock.
  size_t max_queued = 0;
  size_t threads = 0;
  std::vector<std::thread> workers;  // touched only by owner
};

WorkerPool::WorkerPool(size_t threads, size_t max_queued) : st_(std::make_shared<State>()) {
  st_->max_queued = max_queued;
  st_->threads = threads;
  st_->alive = threads;
  for (size_t i = 0; i < threads; ++i) {
    st_->workers.emplace_back([st = st_] {
      std::unique_lock lock(st->mu);
      while (true) {
        st->cv.wait(lock, [&] { return st->stopping || !st->jobs.empty(); });
        if (st->jobs.empty()) break;  // stopping and drained
        auto job = std::move(st->jobs.front());
        st->jobs.pop_front();
        ++st->running;
        lock.unlock();
        job();
        // Destroys the job's captures while mu is free, so a destructor among them may call
        // TryPost or Pending without deadlock.
        job = nullptr;
        lock.lock();
        --st->running;
      }
      --st->alive;
      st->done_cv.notify_all();
    });
  }
}

WorkerPool::~WorkerPool() {
  Stop(std::chrono::seconds(5));
}

bool WorkerPool::TryPost(std::function<void()> job) {
  {
    std::lock_guard lock(st_->mu);
    // Only waiting jobs count here: with 2 threads and max_queued 3, up to 5 jobs can be in the
    // pool.
    if (st_->stopping || st_->jobs.size() >= st_->max_queued) return false;
    st_->jobs.push_back(std::move(job));
  }
  st_->cv.notify_one();
  return true;
}

size_t WorkerPool::Pending() const {
  std::lock_guard lock(st_->mu);
  return st_->jobs.size() + st_->running;
}

size_t WorkerPool::Threads() const {
  return st_->threads;
}

bool WorkerPool::Stop(std::chrono::milliseconds bound) {
  if (st_->stopped) return true;
  st_->stopped = true;
  bool all;
  {
    std::unique_lock lock(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
    // Waiting releases mu, which the workers need to drain the queue and lower alive.
    all = st_->done_cv.wait_for(lock, bound, [&] { return st_->alive == 0; });
  }
  for (auto& t : st_->workers) {
    if (!t.joinable()) continue;
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  st_->workers.clear();
  return all;
}

}  // namespace sharesrv::web
