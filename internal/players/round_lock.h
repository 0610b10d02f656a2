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
//
// Each player has a lock of its own: a busy player holds up only its own
// rounds. A player's entry in the process's table is made by the first of
// its rounds to arrive and removed when the last one leaves (holding or
// waiting), so the table holds at most one entry per RoundLock alive, that
// is per request in flight; an entry costs about 200 bytes plus its key,
// which the key checks bound (CheckKeys: at most 64 + 128 characters of 4
// bytes). The table's buckets (8 bytes each) stay at their peak count. Keys that CheckKeys refuses get no lock and no entry: held() is
// false at once, and the player's read refuses them without a query.
//
// Waiting suspends the calling task (or blocks a plain thread); the lock
// is handed to the player's longest waiter, first come, first served.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sharesrv::players {

// Longest wait for a player's lock: a few saves of the player ahead.
inline constexpr std::chrono::milliseconds kRoundLockWait{3000};

class RoundLock {
 public:
  // Waits up to `wait` for the lock of (mch, openid).
  RoundLock(std::string_view mch, std::string_view openid,
            std::chrono::milliseconds wait = kRoundLockWait);
  ~RoundLock() { Unlock(); }
  RoundLock(const RoundLock&) = delete;
  RoundLock& operator=(const RoundLock&) = delete;

  // Whether the wait got the lock.
  bool held() const { return held_; }
  void Unlock();

  // Players with an entry in the table (tests and metrics).
  static size_t Entries();
  // Rounds of (mch, openid) holding or waiting for its lock (tests).
  static size_t RoundsOf(std::string_view mch, std::string_view openid);
  // Rounds of (mch, openid) queued for its lock, in their turn's order
  // (tests: a round is counted by RoundsOf a little before it queues).
  static size_t WaitingOf(std::string_view mch, std::string_view openid);

  // One player's lock.
  struct Entry;

 private:
  void Leave();

  std::string key_;
  Entry* entry_ = nullptr;  // while this round holds or waits
  bool held_ = false;
};

}  // namespace sharesrv::players
