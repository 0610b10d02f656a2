/*
 * Each primitive here follows one scheme: a caller that cannot proceed links a Waiter from its own
 * stack into the primitive's list and parks in WaitQueued. The signalling side unlinks the waiter
 * and sets its flag under the primitive's mutex, then wakes it after unlocking. That flag, not the
 * wake-up itself, decides whether a wait succeeded; for Semaphore and Mutex it also transfers the
 * permit or the lock.
 */
#include "pkg/task/sync.h"

#include <vector>

namespace sharesrv::task {

namespace detail {

void WaitList::PushBack(Waiter* w) {
  w->next = nullptr;
  w->prev = tail_;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  ++size_;
}

// `w` must be linked in this list. At either end head_ or tail_ stands in for the missing
// neighbour's link, so removing a lone waiter nulls both.
void WaitList::Remove(Waiter* w) {
  (w->prev ? w->prev->next : head_) = w->next;
  (w->next ? w->next->prev : tail_) = w->prev;
  w->prev = w->next = nullptr;
  --size_;
}

Waker WaitList::SignalFront() {
  Waiter* w = head_;
  if (w == nullptr) return {};
  Remove(w);
  w->signaled = true;
  return w->waker;  // a copy: `w` may be gone once the owner's lock is released
}

bool WaitQueued(std::unique_lock<std::mutex>& lk, WaitList& list, Waiter& w,
                Clock::time_point deadline) {
  while (!w.signaled) {
    lk.unlock();
    (void)ParkUntil(deadline);
    lk.lock();
    // Tested before the deadline: a signaled waiter is already unlinked and may own a permit or
    // the lock, so even a late wake-up must count as success.
    if (w.signaled) break;
    if (Clock::now() >= deadline) {
      list.Remove(&w);
      return false;
    }
  }
  return true;
}

}  // namespace detail

void Event::Set() {
  std::vector<Waker> wake;
  {
    std::lock_guard lk(mu_);
    set_ = true;
    while (!waiters_.Empty()) wake.push_back(waiters_.SignalFront());
  }
  for (auto& w : wake) w.Wake();
}

void Event::Reset() {
  std::lock_guard lk(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

bool Event::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (set_) return true;
  detail::Waiter w{CurrentWaker()};
  waiters_.PushBack(&w);
  // A Reset that follows Set does not undo this wait, since the result rests on the waiter's own
  // flag and not on set_.
  return detail::WaitQueued(lk, waiters_, w, deadline);
}

bool Semaphore::TryAcquire() {
  std::lock_guard lk(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

bool Semaphore::AcquireUntil(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (permits_ > 0 && waiters_.Empty()) {
    --permits_;
    return true;
  }
  detail::Waiter w{CurrentWaker()};
  waiters_.PushBack(&w);
  return detail::WaitQueued(lk, waiters_, w, deadline);  // signaled = handed a permit
}

void Semaphore::Release(size_t n) {
  std::vector<Waker> wake;
  {
    std::lock_guard lk(mu_);
    // With two waiters and no free permits, Release(3) hands out two and leaves permits_ at 1.
    for (; n > 0 && !waiters_.Empty(); --n) wake.push_back(waiters_.SignalFront());
    permits_ += n;
  }
  for (auto& w : wake) w.Wake();
}

size_t Semaphore::Available() const {
  std::lock_guard lk(mu_);
  return permits_;
}

size_t Semaphore::Waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.Size();
}

void Mutex::lock() {
  std::unique_lock lk(mu_);
  if (!locked_) {
    locked_ = true;
    return;
  }
  detail::Waiter w{CurrentWaker()};
  waiters_.PushBack(&w);
  (void)detail::WaitQueued(lk, waiters_, w, Clock::time_point::max());  // handed the lock
}

bool Mutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() {
  Waker next;
  {
    std::lock_guard lk(mu_);
    next = waiters_.SignalFront();
    if (!next) locked_ = false;  // else it passes to the waiter, still locked
  }
  next.Wake();
}

void CondVar::Enqueue(detail::Waiter& w) {
  std::lock_guard lk(mu_);
  waiters_.PushBack(&w);
}

// A notification that came between Enqueue and this call has already set the flag, so WaitQueued
// returns true without parking.
bool CondVar::Await(detail::Waiter& w, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return detail::WaitQueued(lk, waiters_, w, deadline);
}

void CondVar::NotifyOne() {
  Waker w;
  {
    std::lock_guard lk(mu_);
    w = waiters_.SignalFront();
  }
  w.Wake();
}

void CondVar::NotifyAll() {
  std::vector<Waker> wake;
  {
    std::lock_guard lk(mu_);
    while (!waiters_.Empty()) wake.push_back(waiters_.SignalFront());
  }
  for (auto& w : wake) w.Wake();
}

}  // namespace sharesrv::task
