/*
 * Hands the task runtime a plain function that writes each stall it is given as one warning entry.
 */
#include "pkg/log/task_stall.h"

#include <chrono>
#include <string_view>

#include "pkg/log/log.h"
#include "pkg/task/stall.h"

namespace sharesrv::log::detail {

namespace {

void Report(std::string_view cls, task::Clock::duration ran, uint64_t unreported) {
  // A floating-point count keeps the fraction: 1500 µs becomes 1.5.
  const double ms = std::chrono::duration<double, std::milli>(ran).count();
  Warnw("task ran long without suspending", "class", cls.empty() ? std::string_view("-") : cls,
        "ran_ms", ms, "unreported", unreported);
}

}  // namespace

void InstallStallReporter() {
  task::SetStallReporter(&Report);
}

}  // namespace sharesrv::log::detail
