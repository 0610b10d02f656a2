#pragma once
// The rotation record of one domain list (internal). One record may be
// reached under several request keys (fallbacks), which then share its
// rotation. Concurrent uses lock the record, so it never tears.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/time/clock.h"

namespace sharesrv::domain::detail {

class MeteData {
 public:
  explicit MeteData(time::TimePoint made) : turnTime_(made) {}

  // Appends a domain (loading only, before the record is shared).
  void Add(std::string url) { domains_.push_back(std::move(url)); }

  // Rotates as `type` says and answers the current domain:
  //  - Robin: after more than `loop` uses since the last advance, advance;
  //    every use counts and stamps the turn time.
  //  - Day (Hour, and any other type): advance when more than 24 hours (one
  //    hour) passed since the turn time, which the advance restamps.
  // A clock that steps back only delays the next timed advance.
  std::string Use(int32_t type, int32_t loop, time::TimePoint now);

 private:
  void Advance() { index_ = (index_ + 1) % static_cast<int32_t>(domains_.size()); }

  std::mutex mu_;
  time::TimePoint turnTime_;  // guarded by mu_
  int64_t times_ = 0;         // guarded by mu_: uses since the last Robin advance (64 bits: a
                              // loop of INT32_MAX must not overflow it)
  int32_t index_ = 0;         // guarded by mu_: the current domain
  std::vector<std::string> domains_;  // fixed once the record is shared
};

}  // namespace sharesrv::domain::detail
