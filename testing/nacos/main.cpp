// nacos-standin: the in-memory Nacos naming stand-in as a process, for the
// local stack. Listens on 127.0.0.1 until SIGINT or SIGTERM.
//
//   nacos-standin [--port N] [--beat-expiry-ms N]
//
// --port            port to listen on (default 8848; 0 picks a free one)
// --beat-expiry-ms  drop ephemeral instances without a heartbeat for this
//                   long (default 30000, as Nacos; 0 keeps them)

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/nacos/nacos.h"

namespace {

bool ReadInt(const char* s, long& out) {
  char* end = nullptr;
  out = std::strtol(s, &end, 10);
  return end != s && *end == '\0' && out >= 0;
}

int Usage() {
  std::fprintf(stderr, "usage: nacos-standin [--port N] [--beat-expiry-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 8848;
  long expiry_ms = 30000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--port") {
      if (!ReadInt(argv[++i], port) || port > 65535) return Usage();
    } else if (a == "--beat-expiry-ms") {
      if (!ReadInt(argv[++i], expiry_ms)) return Usage();
    } else {
      return Usage();
    }
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  sharesrv::testkit::NacosStandIn nacos;
  nacos.SetBeatExpiry(std::chrono::milliseconds(expiry_ms));
  if (auto err = nacos.Start(static_cast<int>(port))) {
    std::fprintf(stderr, "nacos-standin: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("nacos-standin listening on 127.0.0.1:%d\n", nacos.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  nacos.Stop();
  return 0;
}
