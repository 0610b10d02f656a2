/*
 * Lets one thread finish a call while others wait for it or read its outcome; the first completion
 * wins and later ones are ignored.
 */
#include "morvex/call.h"

namespace morvex {

bool Call::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  return done_event_.WaitUntil(deadline.value_or(sharesrv::task::Clock::time_point::max()));
}

bool Call::Completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

CallResult Call::Result() const {
  std::lock_guard lock(mu_);
  return result_;
}

void Call::Complete(errors::Error err, bool service_error) {
  {
    std::lock_guard lock(mu_);
    if (completed_) return;
    completed_ = true;
    result_ = CallResult{std::move(err), service_error};
  }
  done_event_.Set();
  if (done_) {
    auto done = std::move(done_);
    done(*this);
  }
  // Released only after the callback, which may still read the reply record.
  keep_.reset();
}

}  // namespace morvex
