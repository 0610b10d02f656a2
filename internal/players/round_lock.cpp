#include "internal/players/round_lock.h"

#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "pkg/task/sync.h"

namespace sharesrv::players {

// A flag under a mutex rather than a timed mutex: the timed lock of the
// C++ library is invisible to the thread sanitizer, and a request waiting
// for it must suspend its task, not block the thread. `mu` guards the flag
// for a few instructions only; the wait for `freed` releases it.
struct RoundLock::Stripe {
  std::mutex mu;
  task::CondVar freed;
  bool busy = false;  // guarded by mu
};

namespace {

RoundLock::Stripe& StripeOf(std::string_view mch, std::string_view openid) {
  static std::array<RoundLock::Stripe, kRoundLockStripes> stripes;
  std::string key;
  key.reserve(mch.size() + 1 + openid.size());
  key.append(mch).push_back('\0');
  key.append(openid);
  return stripes[std::hash<std::string>{}(key) % kRoundLockStripes];
}

}  // namespace

RoundLock::RoundLock(std::string_view mch, std::string_view openid, std::chrono::milliseconds wait)
    : stripe_(&StripeOf(mch, openid)) {
  const auto deadline = task::Clock::now() + wait;
  std::unique_lock lock(stripe_->mu);
  held_ = stripe_->freed.WaitUntil(lock, deadline, [this] { return !stripe_->busy; });
  if (held_) stripe_->busy = true;
}

void RoundLock::Unlock() {
  if (!held_) return;
  held_ = false;
  {
    std::lock_guard lock(stripe_->mu);
    stripe_->busy = false;
  }
  stripe_->freed.NotifyOne();
}

}  // namespace sharesrv::players
