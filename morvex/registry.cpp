#include "morvex/registry.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "pkg/sync/shared_slot.h"

namespace morvex {
namespace {

class DefaultRegistry final : public Registry {
 public:
  errors::Error Deregister(const ServiceInfo&) override { return {}; }
  std::vector<ServiceInfo> GetServices(const std::string&) override { return {}; }
  errors::Error Register(const ServiceInfo&) override { return {}; }
  void Stop() override {}
};

// Read at start-up and by threads whose reference is stale (ThreadRegistry).
sharesrv::sync::SharedSlot<Registry>& RegistrySlot() {
  static sharesrv::sync::SharedSlot<Registry> slot{std::make_shared<DefaultRegistry>()};
  return slot;
}

// Bumped after every install, so threads know their reference is stale.
std::atomic<uint64_t> generation{1};

}  // namespace

void RegisterRegistry(std::shared_ptr<Registry> registry) {
  if (registry == nullptr) registry = std::make_shared<DefaultRegistry>();
  RegistrySlot().store(std::move(registry));
  generation.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<Registry> CurrentRegistry() {
  return RegistrySlot().load();
}

namespace {

const std::shared_ptr<Registry>& ThreadsOwn() {
  // The slot's load takes a lock and bumps a count that every caller
  // shares; concurrent calls would queue on both.
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<Registry> mine;
  uint64_t now = generation.load(std::memory_order_acquire);
  if (now != seen) {
    mine = RegistrySlot().load();
    seen = now;
  }
  return mine;
}

}  // namespace

Registry& ThreadRegistry() {
  return *ThreadsOwn();
}

std::shared_ptr<Registry> ThreadRegistryShared() {
  return ThreadsOwn();
}

}  // namespace morvex
