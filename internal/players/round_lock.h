#pragma once
// Queues the read-modify-write rounds of one player within this process, so
// that concurrent requests of a player wait for each other instead of
// failing each other's compare-and-set round after round. Only an aid: the
// compare-and-set of Player::Save keeps the record whole (across processes
// too); a wait that passes its bound goes on without the lock.
//
//   players::RoundLock lock(mch, openid);   // before the player's read
//   ... read, count, Update ...
//   lock.Unlock();                          // before slow calls (awards)

#include <chrono>
#include <cstddef>
#include <string_view>

namespace sharesrv::players {

// Longest wait for a player's lock: a few saves of the player ahead.
inline constexpr std::chrono::milliseconds kRoundLockWait{3000};
// Number of locks the players hash onto.
inline constexpr size_t kRoundLockStripes = 256;

class RoundLock {
 public:
  // Waits up to `wait` for the lock of (mch, openid). Players share a
  // fixed set of locks (kRoundLockStripes), so unrelated players may wait
  // for each other for the length of one round.
  RoundLock(std::string_view mch, std::string_view openid,
            std::chrono::milliseconds wait = kRoundLockWait);
  ~RoundLock() { Unlock(); }
  RoundLock(const RoundLock&) = delete;
  RoundLock& operator=(const RoundLock&) = delete;

  // Whether the wait got the lock.
  bool held() const { return held_; }
  void Unlock();

  // One of the shared locks.
  struct Stripe;

 private:
  Stripe* stripe_;
  bool held_ = false;
};

}  // namespace sharesrv::players
