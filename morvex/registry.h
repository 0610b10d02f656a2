#pragma once
// Where servers announce themselves and clients find the instances of a
// service. The framework reaches the registry only through this interface and
// the process-wide slot below, which holds a registry without a backend until
// start-up installs a real one (a Nacos registry, morvex/registry/nacos).
//
// Threads: every operation may be called from any thread. The slot is filled
// during start-up, before any server or client is used, and only read after.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/errors/error.h"

namespace morvex {

// One instance of a service. A server's own info has only Name and Addr.
struct ServiceInfo {
  std::string Key;   // Name + "@" + Addr: the instance's identity
  std::string Name;  // service name
  std::string Addr;  // "ip:port"
  std::map<std::string, std::string> Meta;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual errors::Error Deregister(const ServiceInfo& info) = 0;
  // The instances that may be called now; empty when there are none.
  virtual std::vector<ServiceInfo> GetServices(const std::string& serviceName) = 0;
  virtual errors::Error Register(const ServiceInfo& info) = 0;
  virtual void Stop() = 0;
};

// Installs the process-wide registry. Call during start-up only.
void RegisterRegistry(std::shared_ptr<Registry> registry);

// The installed registry; the backend-less default until one is installed:
// Register and Deregister succeed doing nothing, GetServices is empty.
std::shared_ptr<Registry> CurrentRegistry();

// The installed registry for a lookup on the calling thread, for the call
// path: no lock and no shared count is touched. Each thread keeps its own
// reference, refreshed once another registry is installed, so the object
// stays valid at least until the thread's next ThreadRegistry().
Registry& ThreadRegistry();

// The same registry as a counted reference (no lock, one shared count),
// for a caller on a task that may suspend inside the lookup: meanwhile
// another task on its thread may refresh the thread's reference and end
// the registry the first one still uses.
std::shared_ptr<Registry> ThreadRegistryShared();

}  // namespace morvex
