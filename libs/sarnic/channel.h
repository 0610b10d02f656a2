#pragma once
// The unbuffered hand-over of change events from the poll loop to the
// change-callback thread: Send returns once the event was taken (or the
// channel closed).

#include <condition_variable>
#include <mutex>
#include <optional>

#include "libs/sarnic/change.h"

namespace sarnic {

class ChangeChannel {
 public:
  // Waits until a receiver took the event; false when the channel was
  // closed first (the event is then dropped).
  bool Send(ChangeEvent event);
  // Waits for the next event; none once the channel is closed.
  std::optional<ChangeEvent> Receive();
  // Wakes every sender and receiver for good.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ChangeEvent> slot_;  // guarded by mu_
  uint64_t sent_ = 0;                // guarded by mu_; events put in the slot
  uint64_t taken_ = 0;               // guarded by mu_; events taken from it
  bool closed_ = false;              // guarded by mu_
};

}  // namespace sarnic
