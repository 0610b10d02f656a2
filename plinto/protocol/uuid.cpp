/*
 * Makes, formats and parses 16-byte identifiers. GenerateUUID fills the bytes from the kernel's
 * random source and then stamps version and variant over a few bits. The two text forms share
 * AppendHex, and StringToUUID reads back the one without dashes.
 */
#include "plinto/protocol/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace plinto::protocol {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Returns -1 for a non-digit, which cannot clash with the values 0 to 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0F];
  }
}

}  // namespace

std::string UUID::Str() const {
  std::string out;
  out.reserve(32);
  AppendHex(out, bytes.data(), bytes.size());
  return out;
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  AppendHex(out, bytes.data(), 4);
  out += '-';
  AppendHex(out, bytes.data() + 4, 2);
  out += '-';
  AppendHex(out, bytes.data() + 6, 2);
  out += '-';
  AppendHex(out, bytes.data() + 8, 2);
  out += '-';
  AppendHex(out, bytes.data() + 10, 6);
  return out;
}

unsigned UUID::Version() const {
  return bytes[6] >> 4;
}

// Tests the leading bits of byte 8 from the shortest prefix to the longest: 0, 10, 110, then 111
// for the rest. Each test relies on the earlier ones having failed.
uint8_t UUID::Variant() const {
  uint8_t b = bytes[8];
  if ((b & 0x80) == 0) return ReservedNCS;
  if ((b & 0xC0) == 0x80) return ReservedRFC4122;
  if ((b & 0xE0) == 0xC0) return ReservedMicrosoft;
  return ReservedFuture;
}

// Replaces the high nibble and keeps the low one: 0xAB with version 4 becomes 0x4B. Only the low
// four bits of v survive the cast.
void UUID::SetVersion(uint8_t v) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | (v << 4));
}

// Overwrites just the prefix bits that Variant reads, so the rest of byte 8 stays random: 0xFF
// becomes 0xBF for ReservedRFC4122.
void UUID::SetVariant(uint8_t v) {
  uint8_t& b = bytes[8];
  switch (v) {
    case ReservedNCS:
      b = static_cast<uint8_t>(b & 0x7F);
      break;
    case ReservedRFC4122:
      b = static_cast<uint8_t>((b & 0x3F) | 0x80);
      break;
    case ReservedMicrosoft:
      b = static_cast<uint8_t>((b & 0x1F) | 0xC0);
      break;
    default:
      b = static_cast<uint8_t>((b & 0x1F) | 0xE0);
      break;
  }
}

errors::Result<UUID> GenerateUUID() {
  UUID id;
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from `got` until all 16 are filled.
  while (got < id.bytes.size()) {
    ssize_t n = getrandom(id.bytes.data() + got, id.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {id, errors::Errorf("read random bytes: {}", std::strerror(errno))};
    }
    got += static_cast<size_t>(n);
  }
  id.SetVersion(4);
  id.SetVariant(ReservedRFC4122);
  return {id, {}};
}

UUID GetUUID() {
  return GenerateUUID().first;
}

UUID StringToUUID(std::string_view text) {
  UUID id;
  size_t n = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    // A dash stops the loop too: the String() form breaks off after 4 bytes and so gives the
    // all-zero UUID.
    if (hi < 0 || lo < 0) break;
    // Reached only when a 17th valid pair follows. Other text after 32 digits ends the loop above,
    // and the UUID stands.
    if (n == id.bytes.size()) return UUID{};
    id.bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n == id.bytes.size() ? id : UUID{};
}

UUID BytesToUUID(std::string_view bytes) {
  UUID id;
  if (bytes.size() == id.bytes.size()) std::memcpy(id.bytes.data(), bytes.data(), bytes.size());
  return id;
}

}  // namespace plinto::protocol
