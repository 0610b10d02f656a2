// The backup file is read back at start-up when the configuration centre
// cannot be reached; whatever is on disk must be refused or read exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/sarnic/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [namespaces, err] = sarnic::DecodeBackup(in);
  // What reads must write back to the same bytes.
  if (!err && sarnic::EncodeBackup(namespaces) != in) std::abort();
  return 0;
}
