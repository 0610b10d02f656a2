#pragma once
// Lines for standard error from code that may run on a task (a handler's
// recovered failure, a client's console lines). A write to standard error
// may block (a pipe nobody reads), so the caller only copies its line into
// a queue and a writer thread of its own ("stderr writer") writes it out:
//
//   log::WriteStderr(fmt::format("[Recovery] panic recovered: {}\n", what));
//
// Bound: 1 MiB queued; a line that finds no room is dropped at once, never
// waited for, and the count is reported on standard error with the next
// batch. Lines go out whole and in the order they were queued. At exit what
// is queued is written out on the exiting thread; in a child made by fork
// every line is written through.

#include <string_view>

namespace sharesrv::log {

// `line` ends in a line feed. Any thread; never waits.
void WriteStderr(std::string_view line);

// Waits until every line queued before the call is written. Blocks the
// calling thread: for tests and shutdown.
void SyncStderr();

}  // namespace sharesrv::log
