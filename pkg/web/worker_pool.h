#pragma once
// A fixed number of worker threads running queued jobs, for request
// handlers that block (database, RPC). The queue is bounded: TryPost
// refuses work beyond it instead of letting it pile up.
//
// Stop(bound) stops taking jobs, lets the queued and running ones finish
// for at most `bound`, then leaves the threads that are still busy behind
// (detached; they hold the shared state alive, so nothing dangles) and
// returns false. Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace sharesrv::web {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queued);
  ~WorkerPool();  // Stop(5 s) when not stopped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false when the queue is full or the pool stopped.
  bool TryPost(std::function<void()> job);
  // Jobs queued or running.
  size_t Pending() const;
  size_t Threads() const;
  // True when every thread ended within `bound`.
  bool Stop(std::chrono::milliseconds bound);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace sharesrv::web
