#pragma once
// A Nacos stand-in with a Nacos registry pointed at it and installed as the
// process-wide registry, polling fast so that tests see instances come and
// go within milliseconds. Sets MORVEX_LOCAL_IPV4=127.0.0.1.
//
//   NacosEnv env;
//   ASSERT_FALSE(env.Start());
//   ... start stand-ins; they register in env.nacos ...
//   ASSERT_TRUE(env.WaitListed("zarn", 1));
//
// Stop (also run by the destructor) uninstalls the registry.

#include <chrono>
#include <memory>
#include <string>

#include "libs/errors/error.h"
#include "morvex/registry.h"
#include "testing/nacos/nacos.h"

namespace sharesrv::testkit {

class NacosEnv {
 public:
  NacosEnv() = default;
  ~NacosEnv() { Stop(); }
  NacosEnv(const NacosEnv&) = delete;
  NacosEnv& operator=(const NacosEnv&) = delete;

  errors::Error Start();
  void Stop();

  // Whether the installed registry lists `count` instances of `service`
  // within `limit`.
  bool WaitListed(const std::string& service, size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

  NacosStandIn nacos;
  std::shared_ptr<morvex::Registry> registry;
};

}  // namespace sharesrv::testkit
