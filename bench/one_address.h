#pragma once
// A registry that finds every service at one fixed address, for load
// clients that talk to a server they were told about rather than one found
// in Nacos.

#include <string>
#include <vector>

#include "morvex/registry.h"

namespace benchloop {

class OneAddress final : public morvex::Registry {
 public:
  explicit OneAddress(std::string addr) : addr_(std::move(addr)) {}
  errors::Error Deregister(const morvex::ServiceInfo&) override { return {}; }
  std::vector<morvex::ServiceInfo> GetServices(const std::string& name) override {
    return {morvex::ServiceInfo{name + "@" + addr_, name, addr_, {}}};
  }
  errors::Error Register(const morvex::ServiceInfo&) override { return {}; }
  void Stop() override {}

 private:
  std::string addr_;
};

}  // namespace benchloop
