#pragma once
// Bounds the volume of repeated entries on standard output.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/log/level.h"
#include "pkg/time/clock.h"

namespace sharesrv::log {

// Per level and exact message text, within a one-second window opened by
// the first such entry, admits the first kFirst entries and then every
// kThereafter-th. A window is over a second after it opened, or as soon as
// the clock reads earlier than its opening (the clock stepped back), so a
// step back never keeps an old count going.
//
// Counts are kept for at most `capacity` distinct (level, text) pairs, so
// memory stays bounded whatever is logged. Finished windows make room; an
// entry whose text finds no room is admitted uncounted, never dropped and
// never counted with another text. Safe for concurrent callers; texts that
// differ mostly take different locks.
class Sampler {
 public:
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr size_t kDefaultCapacity = 4096;

  explicit Sampler(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  bool Admit(Level lvl, std::string_view msg, time::TimePoint now);

 private:
  static constexpr size_t kLevels = 7;
  static constexpr size_t kShards = 16;

  struct Window {
    int64_t start_ns = 0;
    uint64_t count = 0;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Counts = std::unordered_map<std::string, Window, TextHash, std::equal_to<>>;

  struct Shard {
    std::mutex mu;
    std::array<Counts, kLevels> by_level;  // guarded by mu
  };

  // Counts one entry of `msg`: found, or added when there is room. Returns
  // whether to admit it; none when the table is full.
  std::optional<bool> CountLocked(Counts& counts, std::string_view msg, int64_t now_ns);
  // Takes one place in the table, when there is one.
  bool Reserve();
  // Drops finished windows of every shard, at most once a second.
  void Sweep(int64_t now_ns);

  const size_t capacity_;
  std::atomic<size_t> size_{0};        // pairs counted, over all shards
  std::atomic<int64_t> swept_ns_{-1};  // when the last sweep ran
  std::array<Shard, kShards> shards_;
};

}  // namespace sharesrv::log
