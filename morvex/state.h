#pragma once
// Lifecycle of a server or a client connection: active -> closing -> closed,
// never back.

#include <atomic>
#include <cstdint>

namespace morvex {

inline constexpr int32_t StatusActive = 0;
inline constexpr int32_t StatusClosing = 1;
inline constexpr int32_t StatusClosed = 2;

class State {
 public:
  bool IsActive() const { return v_.load() == StatusActive; }
  bool IsClosing() const { return v_.load() > StatusActive; }  // closing or closed
  bool IsClosed() const { return v_.load() == StatusClosed; }
  // Moves to closing; false when it was not active.
  bool ToClosing() {
    int32_t want = StatusActive;
    return v_.compare_exchange_strong(want, StatusClosing);
  }
  void ToClosed() { v_.store(StatusClosed); }

 private:
  std::atomic<int32_t> v_{StatusActive};
};

}  // namespace morvex
