#include "internal/players/round_lock.h"

#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "internal/players/player.h"
#include "pkg/task/sync.h"

namespace sharesrv::players {

// A semaphore of one permit rather than a mutex: it waits with a deadline,
// suspends a waiting task, and hands the permit to the longest waiter.
struct RoundLock::Entry {
  task::Semaphore turn{1};
  size_t rounds = 0;  // holding or waiting; guarded by the shard's mu
};

namespace {

// The table is split so that rounds of unrelated players seldom meet even
// on the table's own mutex, held for a lookup only, never during a wait.
constexpr size_t kShards = 64;

struct Shard {
  std::mutex mu;
  // Nodes keep their place when the map grows: entries are used by
  // address outside mu.
  std::unordered_map<std::string, RoundLock::Entry> entries;  // guarded by mu
};

std::array<Shard, kShards>& Shards() {
  static std::array<Shard, kShards> shards;
  return shards;
}

Shard& ShardOf(const std::string& key) {
  return Shards()[std::hash<std::string>{}(key) % kShards];
}

// One text per player: the merchant id's length first, so that no two
// pairs of ids give the same key.
std::string KeyOf(std::string_view mch, std::string_view openid) {
  std::string key = std::to_string(mch.size());
  key.reserve(key.size() + 1 + mch.size() + openid.size());
  key.push_back(':');
  key.append(mch).append(openid);
  return key;
}

}  // namespace

RoundLock::RoundLock(std::string_view mch, std::string_view openid, std::chrono::milliseconds wait) {
  if (CheckKeys(mch, openid)) return;  // never a key: the read refuses it
  const auto deadline = task::Clock::now() + wait;
  key_ = KeyOf(mch, openid);
  Shard& shard = ShardOf(key_);
  {
    std::lock_guard lock(shard.mu);
    entry_ = &shard.entries[key_];
    ++entry_->rounds;
  }
  held_ = entry_->turn.AcquireUntil(deadline);
  if (!held_) Leave();
}

void RoundLock::Unlock() {
  if (!held_) return;
  held_ = false;
  entry_->turn.Release();
  Leave();
}

void RoundLock::Leave() {
  Shard& shard = ShardOf(key_);
  std::lock_guard lock(shard.mu);
  // The last round out removes the entry; a waiter handed the permit is
  // still counted, so the entry stays for it.
  if (--entry_->rounds == 0) shard.entries.erase(key_);
  entry_ = nullptr;
}

size_t RoundLock::Entries() {
  size_t n = 0;
  for (Shard& shard : Shards()) {
    std::lock_guard lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

size_t RoundLock::RoundsOf(std::string_view mch, std::string_view openid) {
  const std::string key = KeyOf(mch, openid);
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(key);
  return it == shard.entries.end() ? 0 : it->second.rounds;
}

size_t RoundLock::WaitingOf(std::string_view mch, std::string_view openid) {
  const std::string key = KeyOf(mch, openid);
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);  // keeps the entry in the table
  auto it = shard.entries.find(key);
  return it == shard.entries.end() ? 0 : it->second.turn.Waiting();
}

}  // namespace sharesrv::players
