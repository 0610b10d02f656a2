/*
 * Keeps unread bytes at the front of one heap block: Prepare makes room behind them, Append copies
 * in and counts, and Consume slides the remainder back to the start.
 */
#include "pkg/web/read_buffer.h"

#include <cstring>
#include <utility>

namespace sharesrv::web {

ReadBuffer::ReadBuffer(ReadBuffer&& o) noexcept
    : p_(std::move(o.p_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& o) noexcept {
  p_ = std::move(o.p_);
  size_ = std::exchange(o.size_, 0);
  cap_ = std::exchange(o.cap_, 0);
  return *this;
}

char* ReadBuffer::Prepare(size_t n) {
  // With 100 bytes held at capacity 100, n = 50 needs 150 and allocates 300; pointers taken
  // earlier then dangle.
  size_t want = CapacityFor(cap_, size_ + n);
  if (want != cap_) {
    auto p = std::make_unique_for_overwrite<char[]>(want);
    if (size_ > 0) std::memcpy(p.get(), p_.get(), size_);
    p_ = std::move(p);
    cap_ = want;
  }
  return p_.get() + size_;
}

void ReadBuffer::Append(const void* p, size_t n) {
  if (n == 0) return;
  std::memcpy(Prepare(n), p, n);
  size_ += n;
}

void ReadBuffer::Consume(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  // The two ranges may overlap, which memcpy does not allow.
  std::memmove(p_.get(), p_.get() + n, size_ - n);
  size_ -= n;
}

void ReadBuffer::Shrink() {
  if (size_ == cap_) return;
  std::unique_ptr<char[]> p;
  if (size_ > 0) {
    p = std::make_unique_for_overwrite<char[]>(size_);
    std::memcpy(p.get(), p_.get(), size_);
  }
  p_ = std::move(p);
  cap_ = size_;
}

}  // namespace sharesrv::web
