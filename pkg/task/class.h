#pragma once
// The class of the calling task: a short name of the kind of work it does
// (the RPC method or the HTTP route it serves), for shared resources that
// serve their waiters fairly by class instead of in arrival order.
//
//   task::SetClass("GetLimit");   // where the request's task starts
//   ...
//   std::string_view cls = task::Class();  // in a pool, when it must wait
//
// A task starts with no class (empty). A plain thread has none: SetClass is
// a no-op there and Class is empty. Callers without a class form one class
// together.

#include <string>
#include <string_view>

namespace sharesrv::task {

// Names the calling task's class (copied); a no-op off a task.
void SetClass(std::string_view cls);

// The calling task's class; empty off a task. The view stays valid while
// the task runs and until its next SetClass.
std::string_view Class();

namespace detail {
// The calling task's class slot, or null on a plain thread (runtime.cpp).
std::string* CurrentClassSlot();
}  // namespace detail

}  // namespace sharesrv::task
