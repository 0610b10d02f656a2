#pragma once
// The rules the throw-away test servers (testing/mysqld, testing/redisd)
// share: one server per test binary, started on first use from the main
// thread and stopped at exit; a server that cannot start ends the binary
// with the reason (and the server's log) on standard error, so no test runs
// against a server that is not there.

#include <cstdio>
#include <cstdlib>

namespace sharesrv::testkit {

// `Server` has Start() -> bool, error() and Stop().
template <typename Server>
Server& SharedServer(const char* name) {
  static Server* server = [name] {
    auto* s = new Server;
    if (!s->Start()) {
      std::fprintf(stderr, "%s for the tests did not start: %s\n", name, s->error().c_str());
      std::fflush(stderr);
      s->Stop();
      std::_Exit(1);
    }
    std::atexit([] { server->Stop(); });
    return s;
  }();
  return *server;
}

}  // namespace sharesrv::testkit
