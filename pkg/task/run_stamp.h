#pragma once
// A stamp of the calling task's present run: the stretch from the moment
// the task was switched onto its thread until it next suspends (parks,
// waits, sleeps or yields). It stays the same for the whole run and is
// new for each run of each task, never reused within the process.
//
// A task learns about the outside world only at its suspensions (a reply,
// a wake-up, a timer), so two moments with one stamp saw the same world:
// an event that was not known to the task when it did something earlier
// in the run cannot be known to it now either. The MySQL pool uses this to
// hand a connection back to the run that just returned it without a
// liveness poll (pkg/db/pool.h).
//
//   uint64_t s = task::RunStamp();  // 0 off a task
//   ...
//   if (s != 0 && s == task::RunStamp()) ...  // no suspension since

#include <cstdint>

namespace sharesrv::task {

// The calling task's run's stamp; 0 on a plain thread or between tasks.
uint64_t RunStamp();

}  // namespace sharesrv::task
