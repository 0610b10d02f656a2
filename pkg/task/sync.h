#pragma once
// Waiting primitives for tasks: each suspends a waiting task (or blocks a
// plain thread) and is woken from any thread. Waiters are served first come,
// first served; a waiter that gives up at its deadline leaves nothing
// behind, so repeated time-outs never grow a queue.
//
//   task::Event done;                      // a one-shot signal
//   std::thread([&] { done.Set(); }).detach();
//   if (!done.WaitUntil(deadline)) ...     // timed out
//
//   task::Semaphore slots(64);             // a cap on work in flight
//   if (slots.AcquireUntil(deadline)) { ...; slots.Release(); }
//
//   task::Mutex mu;                        // may be held across a suspension
//   task::CondVar cv;
//   std::unique_lock lk(mu);
//   cv.WaitUntil(lk, deadline, [&] { return ready; });
//
// The internal std::mutex of each primitive is held only for a few
// instructions and never across a suspension.

#include <chrono>
#include <cstddef>
#include <mutex>

#include "pkg/task/task.h"

namespace sharesrv::task {

namespace detail {

// One waiter, on the waiting task's own stack; linked into a WaitList.
struct Waiter {
  Waker waker;
  bool signaled = false;  // guarded by the owning primitive's mutex
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// An intrusive FIFO of waiters, guarded by its owner's mutex.
class WaitList {
 public:
  bool Empty() const { return head_ == nullptr; }
  size_t Size() const { return size_; }
  void PushBack(Waiter* w);
  void Remove(Waiter* w);
  // Marks the first waiter signaled, unlinks it and returns its waker
  // (to be woken once the owner's mutex is released); empty when none.
  Waker SignalFront();

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t size_ = 0;
};

// With `w` already queued and `lk` held: releases `lk` while parked, until
// `w` is signaled (true) or `deadline` passes (false, `w` unqueued). `lk`
// is held again on return.
bool WaitQueued(std::unique_lock<std::mutex>& lk, WaitList& list, Waiter& w,
                Clock::time_point deadline);

}  // namespace detail

// A flag that stays set until Reset; setting it wakes every waiter.
class Event {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  // True once set; false when `deadline` passed first.
  bool WaitUntil(Clock::time_point deadline);
  void Wait() { (void)WaitUntil(Clock::time_point::max()); }

 private:
  mutable std::mutex mu_;
  bool set_ = false;          // guarded by mu_
  detail::WaitList waiters_;  // guarded by mu_
};

// A counting semaphore; Release hands a permit straight to the longest
// waiter, so a stream of TryAcquire calls cannot starve it.
class Semaphore {
 public:
  explicit Semaphore(size_t permits) : permits_(permits) {}
  bool TryAcquire();
  // True with a permit; false when `deadline` passed first.
  bool AcquireUntil(Clock::time_point deadline);
  void Acquire() { (void)AcquireUntil(Clock::time_point::max()); }
  void Release(size_t n = 1);
  size_t Available() const;
  // Waiters queued for a permit, in the order they will be handed one.
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  size_t permits_;            // guarded by mu_
  detail::WaitList waiters_;  // guarded by mu_
};

// A mutual-exclusion lock that suspends waiting tasks, and may be held
// across a suspension. Unlock hands the lock to the longest waiter.
// Meets Lockable, for std::unique_lock and std::lock_guard.
class Mutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;       // guarded by mu_
  detail::WaitList waiters_;  // guarded by mu_
};

// A condition variable for Mutex, or for a std::mutex held only for short
// sections (the lock is released before the waiter parks and taken again
// after it resumes, so no std::mutex is held across the suspension).
class CondVar {
 public:
  // Releases `lk` while waiting; holds it again on return. False when
  // `deadline` passed before a notification (which may be spurious).
  template <class Lock>
  bool WaitUntil(Lock& lk, Clock::time_point deadline) {
    detail::Waiter w{CurrentWaker()};
    // Queued before the caller's lock is released, so a notification sent
    // right after the release is not missed.
    Enqueue(w);
    lk.unlock();
    bool notified = Await(w, deadline);
    lk.lock();
    return notified;
  }
  template <class Lock>
  void Wait(Lock& lk) {
    (void)WaitUntil(lk, Clock::time_point::max());
  }
  // Waits until `pred()` holds (true) or `deadline` passes (pred's last value).
  template <class Lock, class Pred>
  bool WaitUntil(Lock& lk, Clock::time_point deadline, Pred pred) {
    while (!pred()) {
      if (!WaitUntil(lk, deadline)) return pred();
    }
    return true;
  }
  void NotifyOne();
  void NotifyAll();

 private:
  void Enqueue(detail::Waiter& w);
  bool Await(detail::Waiter& w, Clock::time_point deadline);

  std::mutex mu_;
  detail::WaitList waiters_;  // guarded by mu_
};

}  // namespace sharesrv::task
