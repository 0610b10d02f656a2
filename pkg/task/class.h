#pragma once
// The class of the calling task: a short name of the kind of work it does
// (the RPC method or the HTTP route it serves), for shared resources that
// serve their waiters fairly by class instead of in arrival order.
//
//   task::SetClass("GetLimit");   // where the request's task starts
//   ...
//   std::string_view cls = task::Class();  // in a pool, when it must wait
//
// A task starts with no class (empty), or the one Runtime::Spawn names. A
// plain thread has none: SetClass is a no-op there and Class is empty.
// Callers without a class form one class together.
//
// The runtime also runs ready tasks fairly by class: each loop keeps a lane
// of ready tasks per class and takes one task from each lane in turn, so a
// burst of one method's tasks cannot queue another method's wake-ups behind
// all of its own. Lanes are few: the first kLanes - 1 classes named in the
// process get one each, the rest share the lane of the empty class.

#include <cstdint>
#include <string>
#include <string_view>

namespace sharesrv::task {

// Names the calling task's class (copied); a no-op off a task.
void SetClass(std::string_view cls);

// The calling task's class; empty off a task. The view stays valid while
// the task runs and until its next SetClass.
std::string_view Class();

namespace detail {
inline constexpr uint32_t kLanes = 64;
// The run-queue lane of `cls`: 0 for the empty class and for classes beyond
// the first kLanes - 1 (class.cpp).
uint32_t LaneOf(std::string_view cls);
// The calling task's class slot, or null on a plain thread (runtime.cpp).
const std::string* CurrentClassSlot();
// Names the calling task's class (and so its lane); a no-op on a plain
// thread (runtime.cpp).
void SetCurrentClass(std::string_view cls);
}  // namespace detail

}  // namespace sharesrv::task
