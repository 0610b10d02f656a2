#pragma once
// The time limit of one call. A call that runs past it fails with
// ErrDeadlineExceeded and its connection is dropped, never pooled again in
// the middle of a statement.

#include <chrono>
#include <limits>
#include <optional>

namespace sharesrv::db {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No limit.
  Deadline() = default;
  // A limit `timeout` from now (a convenience so calls can pass 500ms).
  template <typename Rep, typename Period>
  Deadline(std::chrono::duration<Rep, Period> timeout)
      : at_(Clock::now() + std::chrono::ceil<Clock::duration>(timeout)) {}

  static Deadline None() { return Deadline(); }
  static Deadline After(std::chrono::milliseconds timeout) { return Deadline(timeout); }
  static Deadline Until(Clock::time_point at) {
    Deadline d;
    d.at_ = at;
    return d;
  }

  bool HasLimit() const { return at_.has_value(); }
  Clock::time_point At() const { return at_.value_or(Clock::time_point::max()); }
  bool Expired() const { return at_ && Clock::now() >= *at_; }
  // Milliseconds left, rounded up; -1 without a limit.
  int RemainingMs() const {
    if (!at_) return -1;
    auto left = *at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(ms);
  }

 private:
  std::optional<Clock::time_point> at_;
};

}  // namespace sharesrv::db
