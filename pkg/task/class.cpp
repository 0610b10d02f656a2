#include "pkg/task/class.h"

namespace sharesrv::task {

void SetClass(std::string_view cls) {
  if (std::string* slot = detail::CurrentClassSlot()) slot->assign(cls);
}

std::string_view Class() {
  const std::string* slot = detail::CurrentClassSlot();
  return slot ? std::string_view(*slot) : std::string_view();
}

}  // namespace sharesrv::task
