// Function-point and limit documents come from the administration tool, via
// the `func` and `limit` tables and the change events. Each input is decoded
// as both kinds; a decoded limit also answers a few level lookups.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/funcpoint/func_conf.h"
#include "internal/limit/limit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto conf = sharesrv::funcpoint::ParseFuncConf(doc);
  (void)conf;
  auto [lim, err] = sharesrv::limit::ParseLimit(doc);
  if (!err) {
    for (int32_t n : {INT32_MIN, -1, 0, 1, 15, INT32_MAX}) (void)lim.Level(n);
  }
  return 0;
}
