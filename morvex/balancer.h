#pragma once
// Picks one instance of a service for a call.

#include <memory>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "morvex/context.h"
#include "morvex/registry.h"

namespace morvex {

class Balancer {
 public:
  virtual ~Balancer() = default;
  // May be called from any thread.
  virtual errors::Result<ServiceInfo> Next(const Context& ctx,
                                           const std::vector<ServiceInfo>& services,
                                           std::string_view service_method) = 0;
};

// No instance: ErrServiceListEmpty; one: that one; otherwise the instance at
// the current time in nanoseconds modulo their number.
std::shared_ptr<Balancer> DefaultBalancer();

}  // namespace morvex
