#pragma once
// Stalls: a task that runs longer than RuntimeOptions::stall_after without
// suspending holds up whatever else waits for its thread until its loop is
// handed over, and computes on a request path longer than it should. Each
// such run is reported with the task's class and how long it ran, through
// a reporter that the logger installs (this package cannot log itself: the
// logger is built on it). Reports are rate-limited per class: at most one
// per class every kStallReportEvery, carrying the count of the class's
// stalls left unreported since the last one.
//
//   task::SetStallReporter([](std::string_view cls, task::Clock::duration ran,
//                             uint64_t unreported) { ... });
//
// The reporter runs on the runtime thread that ran the task, outside any
// task, right after the run: it must not block.

#include <cstdint>
#include <string_view>

#include "pkg/task/task.h"

namespace sharesrv::task {

inline constexpr auto kStallReportEvery = std::chrono::seconds(10);

using StallReporter = void (*)(std::string_view cls, Clock::duration ran, uint64_t unreported);

// Installs `r` (null: stalls are only counted). Any thread, any time.
void SetStallReporter(StallReporter r);

// Stalls seen in the process, reported or not.
uint64_t Stalls();

namespace detail {
// Called by the runtime after a run of `ran` by a task of class `cls`.
void NoteStall(std::string_view cls, Clock::duration ran);
}  // namespace detail

}  // namespace sharesrv::task
