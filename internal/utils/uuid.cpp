#include "internal/utils/uuid.h"

#include <openssl/rand.h>

#include <cstdint>

namespace sharesrv::utils {

std::string UUID() {
  uint8_t b[16];
  // OpenSSL's per-thread DRBG, seeded from the kernel: no system call per
  // identifier, unlike getrandom on every request.
  if (RAND_bytes(b, sizeof b) != 1) return {};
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
