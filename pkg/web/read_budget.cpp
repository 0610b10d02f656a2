/*
 * Counts the held bytes and queues takers that do not fit, under one mutex. Take and TryTake both
 * decide through TakeNow; Give and Open change the state and hand their lock to LetIn, which
 * admits waiters from the front of the ordered map.
 */
#include "pkg/web/read_budget.h"

#include <vector>

namespace sharesrv::web {

bool ReadBudget::Fits(size_t held, size_t growth) const {
  if (open_ || held_ <= held) return true;  // open, or nobody else holds any
  // Size is judged after the growth: 30 KiB growing by 4 KiB counts as large and may fill only
  // three quarters.
  size_t limit = held + growth <= kSmallHolding ? bytes_ : bytes_ - bytes_ / 4;
  return held_ + growth <= limit;
}

bool ReadBudget::TakeNow(size_t held, size_t growth) {
  // Waiters that would hold no more than this taker go first: it may not
  // pass them.
  bool behind = !waiters_.empty() && waiters_.begin()->first.first <= held + growth && !open_;
  if (behind || !Fits(held, growth)) return false;
  held_ += growth;
  return true;
}

bool ReadBudget::TryTake(size_t held, size_t growth) {
  std::lock_guard lock(mu_);
  return TakeNow(held, growth);
}

bool ReadBudget::Take(size_t held, size_t growth, std::function<void()> granted, Ticket* ticket) {
  std::lock_guard lock(mu_);
  if (TakeNow(held, growth)) return true;
  *ticket = {held + growth, seq_++};
  // The sequence number keeps keys unique, so waiters of equal size do not replace each other.
  waiters_.emplace(*ticket, Waiter{held, growth, std::move(granted)});
  return false;
}

bool ReadBudget::Withdraw(const Ticket& ticket) {
  decltype(waiters_)::node_type gone;  // its callback ends outside the lock
  std::lock_guard lock(mu_);
  gone = waiters_.extract(ticket);
  return !gone.empty();
}

void ReadBudget::Add(size_t n) {
  std::lock_guard lock(mu_);
  held_ += n;
}

void ReadBudget::Give(size_t n) {
  if (n == 0) return;
  std::unique_lock lock(mu_);
  // Giving back more than is held stops at 0 instead of wrapping round.
  held_ -= n < held_ ? n : held_;
  LetIn(lock);
}

void ReadBudget::Open() {
  std::unique_lock lock(mu_);
  open_ = true;
  LetIn(lock);
}

void ReadBudget::LetIn(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> run;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (!Fits(it->second.held, it->second.growth)) break;  // the smallest first
    held_ += it->second.growth;
    run.push_back(std::move(it->second.granted));
    it = waiters_.erase(it);
  }
  // The bytes are already counted, and with the lock released a callback may call the budget again
  // without deadlock.
  lock.unlock();
  for (auto& f : run) f();
}

size_t ReadBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t ReadBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace sharesrv::web
