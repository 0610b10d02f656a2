#pragma once
// Log levels and their names.

#include <cstdint>
#include <string_view>

#include "libs/errors/error.h"

namespace sharesrv::log {

// In rising order; an entry below the current level is dropped.
enum class Level : int8_t { Debug = -1, Info = 0, Warn, Error, DPanic, Panic, Fatal };

// The lower-case name written as `lv`.
std::string_view LevelName(Level lvl);

// Reads a level name: the lower-case names, the same in capitals, or the
// empty text for info. Anything else fails with "unrecognized level: %q".
errors::Result<Level> ParseLevel(std::string_view name);

}  // namespace sharesrv::log
