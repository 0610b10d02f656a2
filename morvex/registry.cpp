#include "morvex/registry.h"

#include <atomic>
#include <utility>

namespace morvex {
namespace {

class DefaultRegistry final : public Registry {
 public:
  errors::Error Deregister(const ServiceInfo&) override { return {}; }
  std::vector<ServiceInfo> GetServices(const std::string&) override { return {}; }
  errors::Error Register(const ServiceInfo&) override { return {}; }
  void Stop() override {}
};

// Read at every call; atomic so a late install never tears a read.
std::atomic<std::shared_ptr<Registry>>& Slot() {
  static std::atomic<std::shared_ptr<Registry>> slot{std::make_shared<DefaultRegistry>()};
  return slot;
}

}  // namespace

void RegisterRegistry(std::shared_ptr<Registry> registry) {
  if (registry == nullptr) registry = std::make_shared<DefaultRegistry>();
  Slot().store(std::move(registry));
}

std::shared_ptr<Registry> CurrentRegistry() {
  return Slot().load();
}

}  // namespace morvex
