/*
 * Brings a local Nacos double up and makes a registry client for it the process-wide one, then
 * undoes both. The environment variable is set first, so services registered later advertise
 * loopback.
 */
#include "testing/platform/registry_env.h"

#include <stdlib.h>

#include "morvex/registry/nacos/registry.h"
#include "morvex/util/localip.h"
#include "testing/harness/wait.h"

namespace sharesrv::testkit {

using namespace std::chrono_literals;

errors::Error NacosEnv::Start() {
  setenv(morvex::util::kLocalIPv4Env, "127.0.0.1", 1);
  if (auto err = nacos.Start()) return err;
  morvex::nacos::ClientConfig cfg;
  cfg.timeout = 1000ms;
  cfg.pollInterval = 20ms;
  cfg.beatInterval = 1000ms;
  cfg.stopTimeout = 1000ms;
  auto [reg, err] = morvex::nacos::NewRegistry(
      cfg, {{"127.0.0.1", static_cast<uint64_t>(nacos.port()), "/nacos"}});
  if (err) return err;
  registry = reg;
  morvex::RegisterRegistry(registry);
  return {};
}

void NacosEnv::Stop() {
  if (registry) {
    // Uninstalled before it is stopped, so no new caller picks up a stopped registry.
    morvex::RegisterRegistry(nullptr);
    registry->Stop();
    registry.reset();
  }
  nacos.Stop();
}

bool NacosEnv::WaitListed(const std::string& service, size_t count,
                          std::chrono::milliseconds limit) {
  // Needs a successful Start, since CurrentRegistry is dereferenced.
  return WaitUntil([&] { return morvex::CurrentRegistry()->GetServices(service).size() == count; },
                   limit);
}

}  // namespace sharesrv::testkit
