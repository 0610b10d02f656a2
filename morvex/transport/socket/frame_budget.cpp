/*
 * Keeps a count of reserved bytes and a queue of waiting connections under one mutex. Reserve
 * either charges the bytes at once or queues the caller. Release and Cancel then take waiters off
 * the front while they fit, charging each one under the lock and calling BudgetGranted after it is
 * dropped.
 */
#include "morvex/transport/socket/frame_budget.h"

#include <algorithm>
#include <vector>

#include "morvex/transport/socket/conn.h"

namespace morvex::socket {

FrameBudget* FrameBudget::Process() {
  static auto* const budget = new FrameBudget(kDefaultFrameBudget);
  return budget;
}

bool FrameBudget::Reserve(size_t n, const std::shared_ptr<Conn>& waiter) {
  std::lock_guard lock(mu_);
  // A newcomer queues behind earlier waiters even if it would fit: with 60 of 64 MiB used and a 16
  // MiB frame waiting, a 1 MiB request waits too.
  if (waiting_.empty() && FitsLocked(n)) {
    used_ += n;
    return true;
  }
  waiting_.push_back({waiter, n});
  return false;
}

void FrameBudget::Cancel(const Conn* waiter) {
  std::shared_ptr<Conn> dropped;  // released outside the lock
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiter& w) { return w.conn.get() == waiter; });
    if (it == waiting_.end()) return;
    // Cancelling frees no reserved bytes, so only the loss of the head can let others move: with
    // 60 of 64 MiB used and 16 and 1 MiB queued, dropping the 16 grants the 1.
    bool head = it == waiting_.begin();
    dropped = std::move(it->conn);
    waiting_.erase(it);
    // The head may have held up waiters that fit.
    while (head && !waiting_.empty() && FitsLocked(waiting_.front().bytes)) {
      used_ += waiting_.front().bytes;
      granted.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  for (auto& w : granted) w.conn->BudgetGranted(w.bytes);
}

void FrameBudget::Release(size_t n) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mu_);
    // The caller must hold a reservation of at least n, since the unsigned count would wrap below
    // zero.
    used_ -= n;
    while (!waiting_.empty() && FitsLocked(waiting_.front().bytes)) {
      used_ += waiting_.front().bytes;
      granted.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  // The bytes are already charged and the vector keeps each connection alive; with mu_ free,
  // BudgetGranted can call back into the budget without deadlock.
  for (auto& w : granted) w.conn->BudgetGranted(w.bytes);
}

size_t FrameBudget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t FrameBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace morvex::socket
