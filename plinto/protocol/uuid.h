#pragma once
// The 16-byte identifier of the platform protocol: it names prop requests
// (as 32 lower-case hex digits) and the chunks of one split prop message.
//
//   UUID id = GetUUID();            // random, version 4, RFC 4122 variant
//   std::string key = id.Str();     // "3f2a...", 32 digits
//
// Values are plain bytes; every function is safe on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/errors/error.h"

namespace plinto::protocol {

// Variant constants as returned by UUID::Variant.
inline constexpr uint8_t ReservedNCS = 0x80;
inline constexpr uint8_t ReservedRFC4122 = 0x40;
inline constexpr uint8_t ReservedMicrosoft = 0x20;
inline constexpr uint8_t ReservedFuture = 0x00;

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // 32 lower-case hex digits without separators.
  std::string Str() const;
  // Lower-case hex in groups of 8-4-4-4-12 joined by "-".
  std::string String() const;
  // The high nibble of byte 6.
  unsigned Version() const;
  // One of the Reserved* constants, read from byte 8.
  uint8_t Variant() const;
  void SetVersion(uint8_t v);
  void SetVariant(uint8_t v);

  friend bool operator==(const UUID&, const UUID&) = default;
};

// A random version-4 UUID from the system's secure random source. When that
// source fails, its error comes back with the bytes as they were.
errors::Result<UUID> GenerateUUID();
// GenerateUUID without the error.
UUID GetUUID();

// Hex digit pairs from the start of `text` (either case), up to the first
// pair that is not hex or a lone last digit; exactly 16 bytes make the
// UUID, any other count gives the all-zero UUID.
UUID StringToUUID(std::string_view text);
// Exactly 16 bytes are copied; any other length gives the all-zero UUID.
UUID BytesToUUID(std::string_view bytes);

}  // namespace plinto::protocol
