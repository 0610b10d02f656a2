/*
 * Hands over one event at a time through a single slot, with one mutex and condition variable for
 * both sides.
 */
#include "libs/sarnic/channel.h"

namespace sarnic {

bool ChangeChannel::Send(ChangeEvent event) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !slot_.has_value(); });
  if (closed_) return false;
  slot_ = std::move(event);
  // Tells this sender when its own event is taken: as the third event, it waits until taken_
  // reaches 3.
  uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  // Tested before giving up, so an event taken just before Close still counts as delivered.
  if (taken_ >= mine) return true;
  slot_.reset();
  return false;
}

std::optional<ChangeEvent> ChangeChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || slot_.has_value(); });
  if (closed_) return std::nullopt;
  std::optional<ChangeEvent> out = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return out;
}

void ChangeChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace sarnic
