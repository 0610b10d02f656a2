#include "internal/utils/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace sharesrv::utils {

namespace {

// Kernel random bytes fetched a block at a time per thread: one getrandom
// call serves kBlock / 16 identifiers (a system call per identifier cost
// more than the rest of making it; OpenSSL's generator, measured, more
// still). A forked child drops the bytes its parent had fetched, so the two
// never hand out the same identifiers.
constexpr size_t kBlock = 256;

std::atomic<uint64_t> forks{0};
std::once_flag watch_forks;

struct Pool {
  uint8_t buf[kBlock];
  size_t used = kBlock;  // bytes of buf handed out (or never filled)
  uint64_t generation = 0;
};
thread_local Pool pool;

bool Take(uint8_t* out, size_t n) {
  std::call_once(watch_forks, [] {
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
  });
  Pool& p = pool;
  const uint64_t gen = forks.load(std::memory_order_relaxed);
  if (p.generation != gen) {
    p.used = kBlock;
    p.generation = gen;
  }
  if (kBlock - p.used < n) {
    size_t got = 0;
    while (got < kBlock) {
      ssize_t r = getrandom(p.buf + got, kBlock - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<size_t>(r);
    }
    p.used = 0;
  }
  std::memcpy(out, p.buf + p.used, n);
  std::memset(p.buf + p.used, 0, n);  // handed out: not kept in memory
  p.used += n;
  return true;
}

}  // namespace

std::string UUID() {
  uint8_t b[16];
  if (!Take(b, sizeof b)) return {};
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x40;  // top bits 0 then 1: 17th digit 4-7
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof b; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace sharesrv::utils
