/*
 * Supplies the process-wide default balancer, which spreads calls by the clock and keeps no state
 * between picks.
 */
#include "morvex/balancer.h"

#include "morvex/errors.h"
#include "pkg/time/clock.h"

namespace morvex {
namespace {

class TimeBalancer final : public Balancer {
 public:
  errors::Result<ServiceInfo> Next(const Context&, const std::vector<ServiceInfo>& services,
                                   std::string_view) override {
    if (services.empty()) return {ServiceInfo{}, ErrServiceListEmpty};
    if (services.size() == 1) return {services[0], errors::Error{}};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  sharesrv::time::Now().time_since_epoch())
                  .count();
    // The unsigned cast keeps the index in range even for a time before the epoch. With 17 ns and
    // 5 services the index is 2.
    return {services[static_cast<uint64_t>(ns) % services.size()], errors::Error{}};
  }
};

}  // namespace

std::shared_ptr<Balancer> DefaultBalancer() {
  static const auto balancer = std::make_shared<TimeBalancer>();
  return balancer;
}

}  // namespace morvex
