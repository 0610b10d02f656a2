/*
 * Recycles byte arrays in power-of-two size classes. MutliRatedBytePool::Get rounds the request up
 * and takes its log2 less offset_ as the index of a RatedBytePool; Put derives the index from the
 * array's capacity. The class table is fixed once New returns, so the only locks are those inside
 * each RatedBytePool.
 */
#include "plinto/prop/bytepool.h"

namespace plinto::prop {
namespace {

constexpr unsigned kDebruijn[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                    31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};

}  // namespace

uint64_t Pow2RoundUp(uint64_t x) {
  // Keeps exact powers unchanged: 64 becomes 63 and returns as 64, while 65 becomes 64, smears to
  // 127 and returns as 128.
  --x;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

unsigned Log2(uint32_t pow2) {
  // Multiplying by a power of two shifts the constant, leaving a distinct index in the top five
  // bits: 8 gives index 7, which holds 3.
  return kDebruijn[static_cast<uint32_t>(pow2 * 0x077CB531u) >> 27];
}

Bytes RatedBytePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      Bytes b = std::move(kept_.front());
      kept_.pop_front();
      return b;
    }
  }
  return Bytes(width_);
}

void RatedBytePool::Put(Bytes b) {
  if (b.capacity() < width_) return;
  // The capacity check above means this resize never reallocates.
  b.resize(width_);
  std::lock_guard lock(mu_);
  if (kept_.size() < max_) kept_.push_back(std::move(b));
}

size_t RatedBytePool::Capacity() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

errors::Result<std::unique_ptr<MutliRatedBytePool>> MutliRatedBytePool::New(
    uint64_t min_size, int count, size_t capacity_per_item_pool) {
  uint64_t min = Pow2RoundUp(min_size);
  if (min == 0) min = 1;
  if (min > (uint64_t(1) << 31)) {
    return {nullptr,
            errors::Errorf("when minSize is {}, count cannot be greater than {}", min_size, 0)};
  }
  unsigned offset = Log2(static_cast<uint32_t>(min));
  // For min_size 64 the offset is 6, so count may be at most 25, with 2^30 as the largest class.
  if (count < 0 || offset + static_cast<unsigned>(count) > 31) {
    return {nullptr, errors::Errorf("when minSize is {}, count cannot be greater than {}", min_size,
                                    31 - offset)};
  }
  std::unique_ptr<MutliRatedBytePool> pool(new MutliRatedBytePool());
  pool->min_ = min;
  pool->offset_ = offset;
  for (int i = 0; i < count; ++i) {
    pool->p_.push_back(std::make_unique<RatedBytePool>(capacity_per_item_pool, min << i));
  }
  pool->max_ = count > 0 ? min << (count - 1) : 0;
  return {std::move(pool), errors::Error()};
}

Bytes MutliRatedBytePool::Get(size_t size) {
  uint64_t r = Pow2RoundUp(size);
  if (r > max_) {
    Bytes b;
    b.reserve(r);
    b.resize(size);
    return b;
  }
  // With min_ 64, size 100 rounds to 128 and picks index 7 - 6 = 1; smaller sizes share class 0.
  uint64_t cls = r > min_ ? r : min_;
  return p_[Log2(static_cast<uint32_t>(cls)) - offset_]->Get();
}

bool MutliRatedBytePool::Put(Bytes b) {
  uint64_t c = b.capacity();
  if (c < min_ || c > max_ || (c & (c - 1)) != 0) return false;
  p_[Log2(static_cast<uint32_t>(c)) - offset_]->Put(std::move(b));
  return true;
}

MutliRatedBytePool& WritePool() {
  static MutliRatedBytePool* pool = [] {
    auto [p, err] = MutliRatedBytePool::New(64, 15, 1024);
    if (err) std::abort();  // cannot happen with these values
    // Never freed, so arrays can still be returned during static destruction.
    return p.release();
  }();
  return *pool;
}

}  // namespace plinto::prop
