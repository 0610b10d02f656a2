#include "morvex/call.h"

namespace morvex {

bool Call::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  if (!deadline) {
    cv_.wait(lock, [&] { return completed_; });
    return true;
  }
  return cv_.wait_until(lock, *deadline, [&] { return completed_; });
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
  cv_.notify_all();
  if (done_) {
    auto done = std::move(done_);
    done(*this);
  }
  keep_.reset();
}

}  // namespace morvex
