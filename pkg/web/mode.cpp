/*
 * Keeps the run mode in one process-wide atomic, so threads can read it without a lock.
 */
#include "pkg/web/mode.h"

#include <atomic>

namespace sharesrv::web {

namespace {
std::atomic<Mode> g_mode{Mode::kDebug};
}

errors::Error SetMode(std::string_view name) {
  if (name.empty() || name == "debug") {
    g_mode = Mode::kDebug;
  } else if (name == "release") {
    g_mode = Mode::kRelease;
  } else if (name == "test") {
    g_mode = Mode::kTest;
  } else {
    return errors::Errorf("web mode unknown: {} (available mode: debug release test)", name);
  }
  return {};
}

Mode GetMode() {
  return g_mode.load();
}

std::string_view ModeName() {
  switch (GetMode()) {
    case Mode::kRelease:
      return "release";
    case Mode::kTest:
      return "test";
    // Debug lands here, so a new Mode value would also be named "debug" until it gets its own
    // case.
    default:
      return "debug";
  }
}

}  // namespace sharesrv::web
