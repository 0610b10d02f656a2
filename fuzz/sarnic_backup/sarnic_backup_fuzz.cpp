// The backup file is read back at start-up when the configuration centre
// cannot be reached; whatever is on disk must be refused or read exactly.
//
// Each input is read twice: as it stands, which exercises the checks on the
// frame (magic, version, checksum), and with its last four bytes replaced by
// the checksum of the bytes before them, so that mutations of the body reach
// the reader behind the checksum instead of stopping at a mismatch. Seeds
// are whole backup files; for them both reads are the same.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/sarnic/backup.h"

namespace {

void Check(std::string_view in) {
  auto [namespaces, err] = sarnic::DecodeBackup(in);
  // What reads must write back to the same bytes.
  if (!err && sarnic::EncodeBackup(namespaces) != in) std::abort();
}

// `data` with its trailer set to the little-endian CRC-32 of the rest.
std::string Sealed(std::string_view data) {
  std::string out(data);
  const size_t body = out.size() - 4;
  uint32_t crc = static_cast<uint32_t>(crc32(
      crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(body)));
  for (size_t i = 0; i < 4; ++i) out[body + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in);
  if (size >= 4) {
    std::string sealed = Sealed(in);
    if (sealed != in) Check(sealed);
  }
  return 0;
}
