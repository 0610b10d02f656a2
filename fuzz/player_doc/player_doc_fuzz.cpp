// A player's counters, read back from the `data` column of `players` on
// every request and written again after a change. What is written must
// read back, and after one round the document no longer changes (a time's
// fraction of a second is the only thing a write drops).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/players/player_data.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "CST-8", 1);  // the same result on every machine
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  sharesrv::players::PlayerData read;
  (void)read.UnmarshalJSON(doc);  // what was read before an error stays, and is saved
  std::string written = read.MarshalJSON();

  sharesrv::players::PlayerData again;
  if (again.UnmarshalJSON(written)) __builtin_trap();  // a written document must read
  if (again.MarshalJSON() != written) __builtin_trap();
  return 0;
}
