// Resident memory of an HTTP server holding many requests in flight: opens
// N loopback connections, each sending one request whose handler waits (a
// suspended task) until all N are in, prints the process's resident memory
// before and with them, then lets them all finish.
//
//   build/bench/http_waiting_bench [N]   (default 10000)
//
// The client sockets live in this process too; their buffers are the
// kernel's, not resident memory of the process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/task/sync.h"
#include "pkg/web/server.h"

using namespace sharesrv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the answer's body "done" or `until`; true when it came.
bool ReadAnswer(int fd, Clock::time_point until) {
  std::string got;
  while (got.find("\r\n\r\ndone") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  if (n <= 0 || n > 50'000) {
    std::fprintf(stderr, "usage: %s [N in 1..50000]\n", argv[0]);
    return 2;
  }
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = std::min<rlim_t>(r.rlim_max, 2 * static_cast<rlim_t>(n) + 256);
  setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < 2 * static_cast<rlim_t>(n) + 64) {
    std::fprintf(stderr, "descriptor limit %lu too low for %d connections\n",
                 static_cast<unsigned long>(r.rlim_cur), n);
    return 1;
  }
  setenv(web::kListenAddrEnv, "127.0.0.1", 1);

  task::Event gate;
  std::atomic<int> entered{0};
  web::Engine engine;
  engine.GET("/wait", [&](web::Context& c) {
    ++entered;
    gate.WaitUntil(Clock::now() + 120s);
    c.String(200, "done");
  });
  web::ServerOptions opts;
  opts.max_tasks = static_cast<size_t>(n);
  web::Server srv(engine, opts);
  if (auto err = srv.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)srv.Serve(); });
  const long before = RssKiB();

  const std::string req = "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(n));
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = Connect(srv.Port());
    if (fd < 0 || send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      std::fprintf(stderr, "connection %d failed\n", i);
      break;
    }
    fds.push_back(fd);
  }
  const int opened = static_cast<int>(fds.size());
  auto limit = Clock::now() + 60s;
  while (entered.load() < opened && Clock::now() < limit) std::this_thread::sleep_for(10ms);
  const long with = RssKiB();
  std::printf("requests in flight: %d of %d (%.1f s to open)\n", entered.load(), n,
              std::chrono::duration<double>(Clock::now() - start).count());
  std::printf("resident memory: %.1f MB before, %.1f MB with them (%.1f KB per request)\n",
              before / 1024.0, with / 1024.0,
              entered.load() > 0 ? double(with - before) / entered.load() : 0.0);

  gate.Set();
  int answered = 0;
  auto until = Clock::now() + 60s;
  for (int fd : fds) answered += ReadAnswer(fd, until) ? 1 : 0;
  std::printf("answered: %d\n", answered);
  for (int fd : fds) close(fd);
  auto err = srv.Shutdown(10s);
  serving.join();
  if (err) std::printf("shutdown: %s\n", err.Text().c_str());
  return answered == opened && opened == n ? 0 : 1;
}
