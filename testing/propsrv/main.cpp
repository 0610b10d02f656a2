// propsrv: the prop-service stand-in as a process for the local stack.
//
//   propsrv [--port N] [--code C] [--delay-ms D]
//
// Listens on 127.0.0.1 (port 0 picks a free one and prints it), answers
// every action with code C (default 0) after D milliseconds, echoes
// keep-alives, and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/propsrv/propsrv.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: propsrv [--port N] [--code C] [--delay-ms D]\n");
  return 2;
}

bool ParseInt(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, code = 0, delay = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    bool ok = (a == "--port" && ParseInt(v, 0, 65535, port)) ||
              (a == "--code" && ParseInt(v, -128, 127, code)) ||
              (a == "--delay-ms" && ParseInt(v, 0, 600000, delay));
    if (!ok) return Usage();
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  sharesrv::testing::PropServer srv;
  srv.SetCode(static_cast<int8_t>(code));
  srv.SetDelay(std::chrono::milliseconds(delay));
  if (auto err = srv.Start(static_cast<int>(port))) {
    std::fprintf(stderr, "propsrv: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("propsrv listening on %s\n", srv.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Stop();
  return 0;
}
