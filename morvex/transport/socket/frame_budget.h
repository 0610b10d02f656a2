#pragma once
// A process-wide budget for the bytes of frames being read. A connection
// reserves a frame's announced length when the frame's length arrives and
// reads its body only once the reservation is granted, so peers that send
// the start of large frames and stall hold at most the budget between them,
// however many connections they open. The reservation ends when the frame
// is whole (or the connection drops it).
//
// Waiters are served in the order they asked: a large frame is not passed
// over forever by smaller ones. A frame larger than the whole budget is
// granted when nothing else is reserved, so no frame the protocol allows
// waits for ever.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace morvex::socket {

class Conn;

// The process-wide budget's size: 64 MiB, four frames of the 16 MiB limit.
inline constexpr size_t kDefaultFrameBudget = 64u << 20;

class FrameBudget {
 public:
  explicit FrameBudget(size_t bytes) : cap_(bytes) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // The budget every server shares unless given its own: kDefaultFrameBudget.
  // Never destroyed: connections may end after the process began exiting.
  static FrameBudget* Process();

  // Takes `n` bytes (true), or queues `waiter` (false): it is then given
  // the bytes later through Conn::BudgetGranted.
  bool Reserve(size_t n, const std::shared_ptr<Conn>& waiter);
  // Removes `waiter` from the queue, if it is there.
  void Cancel(const Conn* waiter);
  // Gives `n` reserved bytes back; grants what now fits to the waiters.
  void Release(size_t n);

  size_t Capacity() const { return cap_; }
  size_t Used() const;
  size_t Waiting() const;

 private:
  bool FitsLocked(size_t n) const { return used_ == 0 || used_ + n <= cap_; }

  struct Waiter {
    std::shared_ptr<Conn> conn;
    size_t bytes;
  };
  const size_t cap_;
  mutable std::mutex mu_;
  size_t used_ = 0;              // guarded by mu_
  std::deque<Waiter> waiting_;  // guarded by mu_; at most once per connection
};

}  // namespace morvex::socket
