#pragma once
// Bounds the volume of repeated entries on standard output.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "pkg/log/level.h"
#include "pkg/time/clock.h"

namespace sharesrv::log {

// Per level and message text, within a one-second window opened by the
// first such entry, admits the first kFirst entries and then every
// kThereafter-th. Counters live in a fixed table indexed by a hash of the
// message, so memory stays bounded whatever is logged; two messages that
// share a slot share a count, which only makes sampling a little stricter.
// Lock-free; safe for concurrent callers.
class Sampler {
 public:
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;

  bool Admit(Level lvl, std::string_view msg, time::TimePoint now);

 private:
  static constexpr size_t kLevels = 7;
  static constexpr size_t kSlotsPerLevel = 1024;

  struct Counter {
    std::atomic<int64_t> reset_at{0};  // window end, ns since the epoch
    std::atomic<uint64_t> count{0};
    uint64_t Inc(int64_t now_ns);
  };

  std::array<std::array<Counter, kSlotsPerLevel>, kLevels> counters_;
};

}  // namespace sharesrv::log
