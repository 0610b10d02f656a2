// What waiting clients cost an HTTP server, in two steps over N loopback
// connections (default 10,000), with the server's default cap on slots:
//   1. each connection sends the first byte of a request and stalls: the
//      server's resident memory per connection, the bytes its read budget
//      counts, the slots they take (none), and the latency of 200 full
//      requests sent meanwhile on fresh connections;
//   2. each connection sends one whole request whose handler waits (a
//      suspended task) until all N are in: resident memory per request;
//      then all of them finish.
//
//   build/bench/http_waiting_bench [N]   (default 10000)
//
// The clients run in a child process, so the figure is the server's alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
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

// The client side, in a child process of its own (so that the server's
// process has its descriptors to itself and its memory is the server's):
// reads the port from `in`; opens `n` connections that each send one byte
// and reports how many on `out`; waits for a word on `in`, closes them,
// opens `n` connections each sending one request, reports again, then
// reads every answer.
int Client(int n, int in, int out) {
  int port = 0;
  if (read(in, &port, sizeof port) != sizeof port) return 1;
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(n));
  auto open_all = [&](const std::string& what) {
    for (int i = 0; i < n; ++i) {
      int fd = Connect(port);
      if (fd < 0 || send(fd, what.data(), what.size(), MSG_NOSIGNAL) != ssize_t(what.size())) {
        std::fprintf(stderr, "connection %d failed\n", i);
        if (fd >= 0) close(fd);
        break;
      }
      fds.push_back(fd);
    }
    int opened = static_cast<int>(fds.size());
    return write(out, &opened, sizeof opened) == sizeof opened;
  };
  if (!open_all("G")) return 1;
  int go = 0;
  if (read(in, &go, sizeof go) != sizeof go) return 1;
  for (int fd : fds) close(fd);
  fds.clear();
  if (!open_all("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n")) return 1;
  int answered = 0;
  auto until = Clock::now() + 120s;
  for (int fd : fds) answered += ReadAnswer(fd, until) ? 1 : 0;
  std::printf("answered: %d of %zu\n", answered, fds.size());
  std::fflush(stdout);  // the child ends with _exit
  for (int fd : fds) close(fd);
  return answered == n ? 0 : 1;
}

// One full request on a fresh connection: its milliseconds, -1 on failure.
double FullRequest(int port) {
  auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string req = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::string got;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    auto until = start + 20s;
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  }
  close(fd);
  if (!got.ends_with("\r\n\r\nhi")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool RaiseFdLimit(rlim_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = std::min(r.rlim_max, want);
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur >= want;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  if (n <= 0 || n > 50'000) {
    std::fprintf(stderr, "usage: %s [N in 1..50000]\n", argv[0]);
    return 2;
  }
  // The server's sockets plus the full requests' own, both ends.
  if (!RaiseFdLimit(static_cast<rlim_t>(n) + 256)) {
    std::fprintf(stderr, "descriptor limit too low for %d connections\n", n);
    return 1;
  }
  // Forked before any thread exists.
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) _exit(Client(n, to_child[0], from_child[1]));

  setenv(web::kListenAddrEnv, "127.0.0.1", 1);
  task::Event gate;
  std::atomic<int> entered{0};
  web::Engine engine;
  engine.GET("/hello", [](web::Context& c) { c.String(200, "hi"); });
  engine.GET("/wait", [&](web::Context& c) {
    ++entered;
    gate.WaitUntil(Clock::now() + 120s);
    c.String(200, "done");
  });
  web::ServerOptions opts;
  opts.max_tasks = std::max<size_t>(web::kDefaultMaxTasks, static_cast<size_t>(n));
  web::Server srv(engine, opts);
  if (auto err = srv.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    kill(child, SIGKILL);
    return 1;
  }
  std::thread serving([&] { (void)srv.Serve(); });
  const long before = RssKiB();
  auto start = Clock::now();
  int port = srv.Port();
  int opened = 0;
  if (write(to_child[1], &port, sizeof port) != sizeof port ||
      read(from_child[0], &opened, sizeof opened) != sizeof opened) {
    opened = 0;
  }
  // Step 1: every one-byte connection accepted and read.
  auto limit = Clock::now() + 60s;
  while (srv.Connections() < static_cast<size_t>(opened) && Clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  const long stalled = RssKiB();
  std::printf("stalled connections: %zu of %d (%.1f s to open); slots taken %zu; read budget holds %zu bytes\n",
              srv.Connections(), n, std::chrono::duration<double>(Clock::now() - start).count(),
              srv.Admitted(), srv.Buffered());
  std::printf("server resident memory: %.1f MB before, %.1f MB with them (%.2f KB per connection)\n",
              before / 1024.0, stalled / 1024.0,
              opened > 0 ? double(stalled - before) / opened : 0.0);
  std::vector<double> lat;
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    double ms = FullRequest(port);
    if (ms < 0) {
      ++failed;
    } else {
      lat.push_back(ms);
    }
  }
  std::sort(lat.begin(), lat.end());
  std::printf("full requests meanwhile: %zu answered, %d failed; p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
              lat.size(), failed, lat.empty() ? 0.0 : lat[lat.size() / 2],
              lat.empty() ? 0.0 : lat[(lat.size() - 1) * 99 / 100], lat.empty() ? 0.0 : lat.back());
  std::fflush(stdout);

  // Step 2: N requests in their handlers.
  int go = 1;
  start = Clock::now();
  if (write(to_child[1], &go, sizeof go) != sizeof go ||
      read(from_child[0], &opened, sizeof opened) != sizeof opened) {
    opened = 0;
  }
  limit = Clock::now() + 60s;
  while (entered.load() < opened && Clock::now() < limit) std::this_thread::sleep_for(10ms);
  const long with = RssKiB();
  std::printf("requests in flight: %d of %d (%.1f s to open)\n", entered.load(), n,
              std::chrono::duration<double>(Clock::now() - start).count());
  std::printf("server resident memory: %.1f MB before, %.1f MB with them (%.1f KB per request)\n",
              before / 1024.0, with / 1024.0,
              entered.load() > 0 ? double(with - before) / entered.load() : 0.0);
  std::fflush(stdout);

  gate.Set();
  int status = 0;
  waitpid(child, &status, 0);
  auto err = srv.Shutdown(10s);
  serving.join();
  if (err) std::printf("shutdown: %s\n", err.Text().c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && opened == n && failed == 0 ? 0 : 1;
}
