#pragma once
// The routing framework's run mode, process-wide: "debug" (the default),
// "release" or "test". Set once at start-up before any server runs; read by
// anyone afterwards.

#include <string_view>

#include "libs/errors/error.h"

namespace sharesrv::web {

enum class Mode { kDebug, kRelease, kTest };

// Sets the mode from its name: "debug" or "" -> debug, "release", "test".
// Any other name returns an error naming it and changes nothing.
errors::Error SetMode(std::string_view name);
Mode GetMode();
std::string_view ModeName();

}  // namespace sharesrv::web
