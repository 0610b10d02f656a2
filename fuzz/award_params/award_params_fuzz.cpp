// The award handlers read feature parameters in URL query form from the
// request and the shake slot object (JSON) from the award Redis. The first
// byte picks the decoder; a slot object that decodes must encode to a text
// that decodes again to the same slots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/share/award_claims.h"
#include "internal/share/award_query.h"

using namespace sharesrv::share;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto [q, err] = ParseAwardQuery(in);
    (void)err;
    for (const auto& [key, values] : q.values) {
      if (values.empty() || q.First(key) != values.front()) std::abort();
      (void)q.Int64(key);
    }
    return 0;
  }
  auto [slots, err] = DecodeShakeSlots(in);
  if (err) return 0;
  for (auto& m : slots.members) {
    auto [slot, serr] = ReadShakeSlot(m.value);
    if (serr) continue;
    slot.claimed = 1;
    WriteShakeSlot(m.value, slot);
  }
  std::string text = EncodeJSON(slots);
  auto [again, err2] = DecodeShakeSlots(text);
  if (err2 || EncodeJSON(again) != text) std::abort();
  return 0;
}
