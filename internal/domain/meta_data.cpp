/*
 * Picks the current domain under one lock, so that count, turn time and index change together.
 */
#include "internal/domain/meta_data.h"

#include <chrono>

#include "internal/domain/domain.h"

namespace sharesrv::domain::detail {

std::string MeteData::Use(int32_t type, int32_t loop, time::TimePoint now) {
  std::lock_guard lock(mu_);
  if (domains_.empty()) return {};
  if (type == Robin) {
    // Tested before this use is counted, so loop 2 gives each domain three uses.
    if (times_ > loop) {
      Advance();
      times_ = 0;
    }
    turnTime_ = now;
    ++times_;
  } else {
    const auto period = type == Day ? std::chrono::hours(24) : std::chrono::hours(1);
    if (now - turnTime_ > period) {
      Advance();
      turnTime_ = now;
      ++times_;
    }
  }
  return domains_[index_];
}

}  // namespace sharesrv::domain::detail
