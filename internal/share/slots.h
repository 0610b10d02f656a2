#pragma once
// Text slots: "{name}" in a text stands for the value of `name` in a slot
// map. The share-data assembly fills them in merchant-written texts and URL
// templates.
//
//   share::SlotValues slots{{"ts", std::string("2024-03-05 10:00:00")}};
//   share::ParseSlot(slots, "at {ts}");   // "at 2024-03-05 10:00:00"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace sharesrv::share {

// One slot value and the slot map of one payload.
using SlotValue = std::variant<std::string, int32_t, int64_t, bool, double>;
using SlotValues = std::map<std::string, SlotValue, std::less<>>;

// Replaces every "{key}" of the map in the text by the value's text form:
// text as it is, integers in decimal, booleans as "true"/"false", doubles
// with six decimals. One pass: what a value holds is never filled again.
std::string ParseSlot(const SlotValues& values, std::string_view text);

}  // namespace sharesrv::share
