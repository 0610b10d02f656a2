/*
 * Recycles string buffers through a mutex-guarded stack: Get pops the buffer put back last, and
 * Put pushes an emptied one while the limits allow, with kept_bytes_ following the summed capacity
 * of the stack.
 */
#include "morvex/util/bufferpool/bufferpool.h"

#include <utility>

namespace morvex::bufferpool {

std::unique_ptr<Buffer> Pool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto buf = std::move(free_.back());
      free_.pop_back();
      kept_bytes_ -= buf->capacity();
      return buf;
    }
  }
  // The lock is already released here, so allocating holds up no other thread.
  return std::make_unique<Buffer>();
}

void Pool::Put(std::unique_ptr<Buffer> buf) {
  if (buf == nullptr || buf->capacity() > kMaxKeptCapacity) return;
  buf->clear();
  size_t cap = buf->capacity();
  std::lock_guard lock(mu_);
  // On this return the parameter still owns the buffer, which is freed with it.
  if (free_.size() >= kMaxKept || kept_bytes_ + cap > kMaxKeptBytes) return;
  kept_bytes_ += cap;
  free_.push_back(std::move(buf));
}

size_t Pool::Kept() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

size_t Pool::KeptBytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

Pool& DefaultPool() {
  static Pool pool;
  return pool;
}

}  // namespace morvex::bufferpool
