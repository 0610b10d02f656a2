#include "internal/players/round_lock.h"

#include <array>
#include <functional>
#include <string>

namespace sharesrv::players {
namespace {

std::timed_mutex& StripeOf(std::string_view mch, std::string_view openid) {
  static std::array<std::timed_mutex, kRoundLockStripes> stripes;
  std::string key;
  key.reserve(mch.size() + 1 + openid.size());
  key.append(mch).push_back('\0');
  key.append(openid);
  return stripes[std::hash<std::string>{}(key) % kRoundLockStripes];
}

}  // namespace

RoundLock::RoundLock(std::string_view mch, std::string_view openid, std::chrono::milliseconds wait)
    : lock_(StripeOf(mch, openid), std::defer_lock) {
  (void)lock_.try_lock_for(wait);
}

}  // namespace sharesrv::players
