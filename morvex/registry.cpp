#include "morvex/registry.h"

#include <atomic>
#include <cstdint>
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

// Bumped after every install, so threads know their reference is stale.
std::atomic<uint64_t> generation{1};

}  // namespace

void RegisterRegistry(std::shared_ptr<Registry> registry) {
  if (registry == nullptr) registry = std::make_shared<DefaultRegistry>();
  Slot().store(std::move(registry));
  generation.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<Registry> CurrentRegistry() {
  return Slot().load();
}

Registry& ThreadRegistry() {
  // The slot's load takes a lock inside the standard library and bumps a
  // count that every caller shares; both made concurrent calls queue.
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<Registry> mine;
  uint64_t now = generation.load(std::memory_order_acquire);
  if (now != seen) {
    mine = Slot().load();
    seen = now;
  }
  return *mine;
}

}  // namespace morvex
