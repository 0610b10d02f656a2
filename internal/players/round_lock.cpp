#include "internal/players/round_lock.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace sharesrv::players {

// A flag under a mutex rather than a timed mutex: the timed lock of the
// C++ library is invisible to the thread sanitizer.
struct RoundLock::Stripe {
  std::mutex mu;
  std::condition_variable freed;
  bool busy = false;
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
  std::unique_lock lock(stripe_->mu);
  held_ = stripe_->freed.wait_for(lock, wait, [this] { return !stripe_->busy; });
  if (held_) stripe_->busy = true;
}

void RoundLock::Unlock() {
  if (!held_) return;
  held_ = false;
  {
    std::lock_guard lock(stripe_->mu);
    stripe_->busy = false;
  }
  stripe_->freed.notify_one();
}

}  // namespace sharesrv::players
