#pragma once
// Pools of byte arrays for the prop reader: a pool of one width, and a
// pool of power-of-two size classes for chunks and the join buffer of split
// messages. Get never waits; Put keeps an array only while there is room.
// All methods may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/errors/error.h"

namespace plinto::prop {

using Bytes = std::vector<uint8_t>;

class RatedBytePool {
 public:
  // Keeps at most `max_size` arrays of `width` bytes.
  RatedBytePool(size_t max_size, size_t width) : max_(max_size), width_(width) {}

  // A kept array when one waits, else a zeroed one of Width() bytes.
  Bytes Get();
  // Keeps the array (cut to Width() bytes) when its capacity reaches
  // Width() and the pool has room; drops it otherwise.
  void Put(Bytes b);
  // Arrays kept now.
  size_t Capacity() const;
  size_t Width() const { return width_; }
  // The array cut to length 0, its capacity kept.
  static void Reset(Bytes& b) { b.clear(); }

 private:
  const size_t max_;
  const size_t width_;
  mutable std::mutex mu_;
  std::deque<Bytes> kept_;  // guarded by mu_
};

class MutliRatedBytePool {
 public:
  // Classes of min * 2^i bytes for i below `count`, `min` being `min_size`
  // rounded up to a power of two; fails with "when minSize is %d, count
  // cannot be greater than %d" when the largest class would pass 2^31.
  static errors::Result<std::unique_ptr<MutliRatedBytePool>> New(uint64_t min_size, int count,
                                                                 size_t capacity_per_item_pool);

  // An array of at least `size` bytes (its length is the class width); a
  // size above the largest class gets a fresh array of `size` bytes with a
  // power-of-two capacity.
  Bytes Get(size_t size);
  // Hands the array to its class: false for a capacity outside the classes
  // or not a power of two.
  bool Put(Bytes b);

  uint64_t Min() const { return min_; }
  uint64_t Max() const { return max_; }

 private:
  MutliRatedBytePool() = default;
  std::vector<std::unique_ptr<RatedBytePool>> p_;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
  unsigned offset_ = 0;
};

// The smallest power of two not below x, by smearing the bits of x - 1
// (so 0 gives 0).
uint64_t Pow2RoundUp(uint64_t x);
// log2 of a 32-bit power of two (de Bruijn lookup).
unsigned Log2(uint32_t pow2);

// The reader's pool of chunk and join arrays: 64 bytes to 1 MiB, 1024
// arrays per class. Made on first use.
MutliRatedBytePool& WritePool();

}  // namespace plinto::prop
