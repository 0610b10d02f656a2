// The `awards` text of a function award, read back from MySQL when the award
// table is rebuilt: a map of prop id to count, or, for awards by number
// (type 1), a map of number to such maps. The first byte picks the type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/funcaward/funcaward.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int64_t type = data[0] % 3;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto d = sharesrv::funcaward::DecodeAwards(text, type);
  if (type == 1 && !d.awards.empty()) __builtin_trap();
  if (type != 1 && !d.by_num.empty()) __builtin_trap();
  // Every entry came from a member of the text.
  size_t entries = d.awards.size();
  for (const auto& [n, props] : d.by_num) entries += props.size() + 1;
  if (entries > text.size()) __builtin_trap();
  return 0;
}
