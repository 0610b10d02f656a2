/*
 * Keeps the two renameable channel names in one mutex-guarded object that lives as long as the
 * process, and hands out copies, so a string a caller holds survives a later ConfigureChannels.
 */
#include "internal/event/channels.h"

#include <mutex>

namespace sharesrv::event {
namespace {

struct Names {
  std::mutex mu;
  std::string func{kDefaultFuncEventKey};    // guarded by mu
  std::string limit{kDefaultLimitEventKey};  // guarded by mu
};

Names& names() {
  static Names n;
  return n;
}

}  // namespace

void ConfigureChannels(std::string_view func_event, std::string_view limit_event) {
  auto& n = names();
  std::lock_guard lock(n.mu);
  // An empty argument puts the default back even if an earlier call set another name.
  n.func = func_event.empty() ? std::string(kDefaultFuncEventKey) : std::string(func_event);
  n.limit = limit_event.empty() ? std::string(kDefaultLimitEventKey) : std::string(limit_event);
}

std::string funcEventKey() {
  std::lock_guard lock(names().mu);
  return names().func;
}

std::string limitEventKey() {
  std::lock_guard lock(names().mu);
  return names().limit;
}

}  // namespace sharesrv::event
