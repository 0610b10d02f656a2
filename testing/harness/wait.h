#pragma once
// Waiting in tests for something another thread or process does, with a
// bound: polls every few milliseconds, never sleeps a fixed guess.

#include <chrono>
#include <thread>

namespace sharesrv::testkit {

// Whether `pred` became true within `limit`. The default is wide: the wait
// ends as soon as `pred` holds, and a loaded 2-CPU sanitizer run may take
// many seconds to get there.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace sharesrv::testkit
