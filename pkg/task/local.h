#pragma once
// One pointer per task for bookkeeping scoped to the request the task
// serves (e.g. the waits ledger of pkg/waits/request.h): set where the
// request's task starts, read deep in its call tree without passing it
// down. It belongs to the task, not to a thread, so it stays right across
// suspensions and hand-overs. The owner clears it (or restores what was
// there) before the object it points to ends.
//
//   task::SetLocal(&ledger);
//   ...
//   auto* l = static_cast<Ledger*>(task::Local());

namespace sharesrv::task {

// A no-op off a task.
void SetLocal(void* p);
// Null off a task and on a task that set none.
void* Local();

}  // namespace sharesrv::task
