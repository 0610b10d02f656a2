#include "internal/share/award_services.h"

#include <atomic>

namespace sharesrv::share {
namespace {

std::atomic<std::shared_ptr<const AwardServices>>& Slot() {
  static std::atomic<std::shared_ptr<const AwardServices>> slot{std::make_shared<const AwardServices>()};
  return slot;
}

}  // namespace

void SetAwardServices(AwardServices services) {
  Slot().store(std::make_shared<const AwardServices>(std::move(services)), std::memory_order_release);
}

std::shared_ptr<const AwardServices> CurrentAwardServices() { return Slot().load(std::memory_order_acquire); }

}  // namespace sharesrv::share
