// platform-standin: the merchant, zarn and relation stand-ins as one
// process for the local stack. Each serves on 127.0.0.1 and registers in the
// Nacos naming server given (normally nacos-standin); each call received is
// printed as one line on standard output. Runs until SIGINT or SIGTERM, then
// deregisters.
//
//   platform-standin [--nacos 127.0.0.1:8848] [--namespace ID]
//                    [--services merchant,zarn,relation]
//                    [--merchant-name mchsrv] [--relation-name quelt_relation]
//                    [--merchant-port N] [--zarn-port N] [--relation-port N]
//                    [--fixture FILE] [--fail TEXT] [--delay-ms N]
//
// --fixture  merchant records, one MchInfo JSON object per line
// --fail     every call of every service answers this error
// --delay-ms every call answers this late

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvex/registry.h"
#include "morvex/registry/nacos/registry.h"
#include "testing/platform/platform.h"

namespace {

using sharesrv::testkit::ServiceStandIn;

bool ReadInt(const std::string& s, long max, long& out) {
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && out >= 0 && out <= max;
}

int Usage() {
  std::fprintf(stderr,
               "usage: platform-standin [--nacos 127.0.0.1:PORT] [--namespace ID] "
               "[--services merchant,zarn,relation] [--merchant-name N] [--relation-name N] "
               "[--merchant-port N] [--zarn-port N] [--relation-port N] [--fixture FILE] "
               "[--fail TEXT] [--delay-ms N]\n");
  return 2;
}

struct Flags {
  std::string nacos = "127.0.0.1:8848";
  std::string ns;
  std::string services = "merchant,zarn,relation";
  std::string merchant_name = "mchsrv";
  std::string relation_name = "quelt_relation";
  long merchant_port = 0, zarn_port = 0, relation_port = 0, delay_ms = 0;
  std::string fixture;
  std::string fail;
};

bool Parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--nacos")
      f.nacos = v;
    else if (a == "--namespace")
      f.ns = v;
    else if (a == "--services")
      f.services = v;
    else if (a == "--merchant-name")
      f.merchant_name = v;
    else if (a == "--relation-name")
      f.relation_name = v;
    else if (a == "--fixture")
      f.fixture = v;
    else if (a == "--fail")
      f.fail = v;
    else if (a == "--merchant-port") {
      if (!ReadInt(v, 65535, f.merchant_port)) return false;
    } else if (a == "--zarn-port") {
      if (!ReadInt(v, 65535, f.zarn_port)) return false;
    } else if (a == "--relation-port") {
      if (!ReadInt(v, 65535, f.relation_port)) return false;
    } else if (a == "--delay-ms") {
      if (!ReadInt(v, 600000, f.delay_ms)) return false;
    } else
      return false;
  }
  return true;
}

bool Wants(const std::string& list, const std::string& name) {
  return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!Parse(argc, argv, f)) return Usage();
  auto addr = morvex::nacos::ParseAddr(f.nacos);
  // Traffic stays on this host.
  if ((addr.ip != "127.0.0.1" && addr.ip != "localhost") || addr.port == 0) return Usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [registry, rerr] = morvex::nacos::NewRegistryWithDefaultConfig(f.ns, addr.ip, addr.port);
  if (rerr) {
    std::fprintf(stderr, "platform-standin: %s\n", rerr.Text().c_str());
    return 1;
  }
  morvex::RegisterRegistry(registry);

  std::mutex out_mu;
  auto print = [&out_mu](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };

  std::vector<std::pair<std::unique_ptr<ServiceStandIn>, long>> standins;
  if (Wants(f.services, "merchant")) {
    auto mch = std::make_unique<sharesrv::testkit::MerchantStandIn>(f.merchant_name);
    if (!f.fixture.empty()) {
      if (auto err = mch->LoadFixture(f.fixture)) {
        std::fprintf(stderr, "platform-standin: %s\n", err.Text().c_str());
        return 1;
      }
    }
    standins.emplace_back(std::move(mch), f.merchant_port);
  }
  if (Wants(f.services, "zarn"))
    standins.emplace_back(std::make_unique<sharesrv::testkit::ZarnStandIn>(), f.zarn_port);
  if (Wants(f.services, "relation")) {
    standins.emplace_back(std::make_unique<sharesrv::testkit::RelationStandIn>(f.relation_name),
                          f.relation_port);
  }
  if (standins.empty()) return Usage();

  for (auto& [s, port] : standins) {
    s->SetListener(print);
    s->FailWith(f.fail);
    s->SetDelay(std::chrono::milliseconds(f.delay_ms));
    if (auto err = s->Start(static_cast<int>(port))) {
      std::fprintf(stderr, "platform-standin: %s: %s\n", s->Name().c_str(), err.Text().c_str());
      return 1;
    }
    print(s->Name() + " listening on " + s->Addr());
  }
  int sig = 0;
  sigwait(&set, &sig);
  for (auto& [s, port] : standins) s->Stop();
  registry->Stop();
  return 0;
}
