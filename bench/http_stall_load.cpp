// Signed requests against a server that many stalled clients hold: opens
// --conns loopback connections that each send the first byte of a request
// and nothing more, reopens every one the server closes (its read bound
// ends them), and meanwhile sends one signed limit request of the demo
// merchant every --interval-ms on a fresh connection, for --duration-ms.
// Prints the signed requests' latency (connect to the last byte of the
// answer: p50, p99, max), how many were answered within 100 ms, how many
// stalled connections were open (least and most, sampled each second) and
// how many the server closed. Each request over 100 ms is listed with its
// parts: connect() (the kernel's handshake; long only when the listen
// queue overflowed and a SYN was dropped), the request's send to the
// answer's first byte (the wait in the listen queue for the server's
// accept, reading, handling) and the rest; with the longest listen queue
// (connections completed and not yet accepted, sampled every 2 ms through
// sock_diag) seen while it ran. The kernel's listen overflow and drop
// counters (TcpExt, machine-wide) are printed for each phase. A thread of
// this program sleeps 2 ms at a time and notes by how much it overslept:
// its longest oversleep during a slow request shows how long the machine
// itself did not run a waiting thread (CPU contention), which no server
// can answer within.
//
//   http_stall_load --port P --secret-file F [--conns 10000] [--duration-ms 30000]
//       [--interval-ms 20] [--mch 1001] [--players 1000]
//
// Driven by bench/stack/stalled, which starts the local stack. Raises its
// open-file limit as far as the hard limit allows; stops by itself.

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/middleware/middleware.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 1; i + 1 < argc; i += 2) f[argv[i]] = argv[i + 1];
  return f;
}

std::string Get(const std::map<std::string, std::string>& f, const std::string& k,
                const std::string& dflt = "") {
  auto it = f.find(k);
  return it == f.end() ? dflt : it->second;
}

// A blocking loopback connection; -1 on failure.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The stalled clients: one thread, an epoll set of connections that sent
// "G"; a connection the server ends is replaced at once.
class Stallers {
 public:
  Stallers(int port, int n) : port_(port), n_(n), ep_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Stallers() {
    Stop();
    close(ep_);
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  int open() const { return open_.load(); }
  long closed_by_server() const { return closed_.load(); }
  long failed() const { return failed_.load(); }
  bool filled() const { return filled_.load(); }

 private:
  bool OpenOne() {
    int fd = Connect(port_);
    if (fd < 0 || send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
      if (fd >= 0) close(fd);
      ++failed_;
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    fds_.push_back(fd);
    ++open_;
    return true;
  }

  void Run() {
    // Open them all first (bounded: a connection that fails is retried
    // at the next round, not in a tight loop).
    while (!stop_ && open_.load() < n_) {
      if (!OpenOne()) std::this_thread::sleep_for(10ms);
    }
    filled_ = true;
    std::vector<epoll_event> evs(1024);
    while (!stop_) {
      int k = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 100);
      for (int i = 0; i < k; ++i) {
        int fd = evs[i].data.fd;
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) continue;  // an answer (408 or the like): wait for the close
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
        --open_;
        ++closed_;
      }
      // Top up to n_, a bounded number per round so that the loop keeps
      // noticing closes.
      for (int j = 0; j < 2000 && open_.load() < n_ && !stop_; ++j) {
        if (!OpenOne()) break;
      }
    }
  }

  const int port_;
  const int n_;
  const int ep_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> filled_{false};
  std::atomic<int> open_{0};
  std::atomic<long> closed_{0};
  std::atomic<long> failed_{0};
  std::vector<int> fds_;  // touched by the thread only (and after it ends)
};

// The listen queue of the server's port: connections the kernel has
// completed and the server has not accepted yet (sock_diag's rqueue of a
// listening socket), IPv4 and IPv6; -1 when it cannot be read.
class ListenQueue {
 public:
  explicit ListenQueue(int port) : port_(port) {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  }
  ~ListenQueue() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  // Samples every 2 ms on a thread of its own until Stop; a second thread
  // notes its own oversleep of each 2 ms sleep.
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        int q = Read();
        if (q >= 0) Raise(max_, q);
        std::this_thread::sleep_for(2ms);
      }
    });
    sleeper_ = std::thread([this] {
      while (!stop_) {
        auto due = Clock::now() + 2ms;
        std::this_thread::sleep_until(due);
        auto over = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due);
        Raise(oversleep_us_, static_cast<int>(over.count()));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sleeper_.joinable()) sleeper_.join();
  }
  // The longest queue seen since the last call.
  int TakeMax() { return max_.exchange(0); }
  // The longest oversleep since the last call, in milliseconds.
  double TakeOversleep() { return oversleep_us_.exchange(0) / 1000.0; }

 private:
  int Read() {
    if (fd_ < 0) return -1;
    int total = -1;
    for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
      struct {
        nlmsghdr nl;
        inet_diag_req_v2 req;
      } msg{};
      msg.nl.nlmsg_len = sizeof msg;
      msg.nl.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      msg.nl.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      msg.req.sdiag_family = family;
      msg.req.sdiag_protocol = IPPROTO_TCP;
      msg.req.idiag_states = 1u << 10;  // TCP_LISTEN
      msg.req.id.idiag_sport = htons(static_cast<uint16_t>(port_));
      sockaddr_nl to{};
      to.nl_family = AF_NETLINK;
      if (sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return -1;
      alignas(nlmsghdr) char buf[8192];
      for (bool done = false; !done;) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return total;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
          if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
            done = true;
            break;
          }
          auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
          if (ntohs(d->id.idiag_sport) == port_)
            total = std::max(total, 0) + static_cast<int>(d->idiag_rqueue);
        }
      }
    }
    return total;
  }

  static void Raise(std::atomic<int>& to, int v) {
    int m = to.load();
    while (v > m && !to.compare_exchange_weak(m, v)) {
    }
  }

  const int port_;
  int fd_ = -1;
  std::thread thread_;
  std::thread sleeper_;
  std::atomic<bool> stop_{false};
  std::atomic<int> max_{0};
  std::atomic<int> oversleep_us_{0};
};

// The kernel's listen overflows and drops (TcpExt, for the whole machine).
std::pair<long, long> ListenDrops() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string k, x;
    long overflows = 0, drops = 0;
    while (n >> k && v >> x) {
      if (k == "ListenOverflows") overflows = std::atol(x.c_str());
      if (k == "ListenDrops") drops = std::atol(x.c_str());
    }
    return {overflows, drops};
  }
  return {0, 0};
}

// Where a signed request's time went, in milliseconds.
struct Timing {
  double total = -1;  // connect to the answer's end; -1 on failure
  double connect = 0;
  double first_byte = 0;  // the request's send to the answer's first byte
};

// One signed limit request on a fresh connection (15 s at most).
Timing SignedRequest(int port, const std::string& mch, const std::string& open,
                     const std::string& req_id, const std::string& secret, std::string* status) {
  Timing t;
  const std::string sign = sharesrv::middleware::GetMD5ToLow(mch + open + req_id + secret);
  const std::string req =
      "GET /share/v2/limit?app_type=app&platform=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-MCH-ID: " +
      mch + "\r\nX-OPENID: " + open + "\r\nX-REQ-ID: " + req_id + "\r\nX-SIGN: " + sign +
      "\r\nConnection: close\r\n\r\n";
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return t;
  auto connected = Clock::now();
  t.connect = ms(connected - start);
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return t;
  }
  std::string got;
  auto until = start + 15s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (got.empty()) t.first_byte = ms(Clock::now() - connected);
    got.append(buf, static_cast<size_t>(r));
  }
  double total = ms(Clock::now() - start);
  close(fd);
  if (got.rfind("HTTP/1.1 200 ", 0) != 0) {
    *status = got.substr(0, got.find("\r\n"));
    return t;
  }
  auto s = got.find("\"status\":");
  *status = s == std::string::npos ? "?" : got.substr(s + 9, got.find_first_of(",}", s) - s - 9);
  t.total = total;
  return t;
}

rlim_t RaiseFdLimit(rlim_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(r.rlim_max, want);
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
  auto f = Flags(argc, argv);
  const int port = std::atoi(Get(f, "--port", "0").c_str());
  std::string secret;
  {
    std::ifstream in(Get(f, "--secret-file"));
    std::getline(in, secret);
  }
  int conns = std::atoi(Get(f, "--conns", "10000").c_str());
  const auto duration =
      std::chrono::milliseconds(std::atoi(Get(f, "--duration-ms", "30000").c_str()));
  const auto interval = std::chrono::milliseconds(std::atoi(Get(f, "--interval-ms", "20").c_str()));
  const std::string mch = Get(f, "--mch", "1001");
  const int players = std::max(1, std::atoi(Get(f, "--players", "1000").c_str()));
  if (port <= 0 || secret.empty() || conns < 0 || conns > 60'000 || duration > 600s ||
      interval < 1ms) {
    std::fprintf(stderr,
                 "usage: http_stall_load --port P --secret-file F [--conns 0..60000] "
                 "[--duration-ms <=600000] [--interval-ms >=1]\n");
    return 2;
  }
  rlim_t fds = RaiseFdLimit(static_cast<rlim_t>(conns) + 64);
  if (fds < static_cast<rlim_t>(conns) + 64) {
    std::fprintf(stderr, "open-file limit %llu: %d connections instead of %d\n",
                 static_cast<unsigned long long>(fds), static_cast<int>(fds) - 64, conns);
    conns = static_cast<int>(fds) - 64;
  }

  // The reference first: the same requests without stalled clients.
  ListenQueue lq(port);
  lq.Start();
  auto measure = [&](const char* label, Clock::duration span, const Stallers* st) {
    struct Slow {
      double at;  // seconds into the run
      Timing t;
      int queue;         // longest listen queue seen while it ran
      double oversleep;  // ms, this program's longest oversleep meanwhile
    };
    std::vector<double> lat;
    std::vector<Slow> slow;  // above 100 ms
    std::vector<double> connects;
    int queue_max = 0;
    long machine_stalls = 0;  // requests during which this program overslept > 50 ms
    const auto drops0 = ListenDrops();
    const auto begun = Clock::now();
    long failed = 0, seq = 0;
    std::map<std::string, long> statuses;
    int least = st ? st->open() : 0, most = least;
    auto end = Clock::now() + span;
    auto next_sample = Clock::now() + 1s;
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      std::string status;
      ++seq;
      lq.TakeMax();
      lq.TakeOversleep();
      Timing t =
          SignedRequest(port, mch, std::to_string(2000000 + seq % players),
                        std::string("stall-") + label + "-" + std::to_string(seq), secret, &status);
      int queue = lq.TakeMax();
      double oversleep = lq.TakeOversleep();
      if (oversleep > 50) ++machine_stalls;
      queue_max = std::max(queue_max, queue);
      ++statuses[status];
      double ms = t.total;
      if (ms < 0) {
        ++failed;
      } else {
        lat.push_back(ms);
        connects.push_back(t.connect);
        if (ms > 100)
          slow.push_back({std::chrono::duration<double>(t0 - begun).count(), t, queue, oversleep});
      }
      if (st && Clock::now() >= next_sample) {
        least = std::min(least, st->open());
        most = std::max(most, st->open());
        next_sample += 1s;
      }
      std::this_thread::sleep_until(t0 + interval);
    }
    std::sort(lat.begin(), lat.end());
    std::sort(connects.begin(), connects.end());
    auto pct = [&](double p) {
      return lat.empty() ? 0.0 : lat[static_cast<size_t>(p * (lat.size() - 1))];
    };
    auto cpct = [&](double p) {
      return connects.empty() ? 0.0 : connects[static_cast<size_t>(p * (connects.size() - 1))];
    };
    const auto drops1 = ListenDrops();
    long within = std::count_if(lat.begin(), lat.end(), [](double ms) { return ms <= 100; });
    std::printf(
        "%s: %zu answered, %ld failed; p50 %.2f ms  p99 %.2f ms  max %.2f ms; %ld of %ld within "
        "100 ms",
        label, lat.size(), failed, pct(0.5), pct(0.99), lat.empty() ? 0.0 : lat.back(), within,
        seq);
    if (st)
      std::printf("; stalled connections open %d..%d, %ld closed by the server so far", least, most,
                  st->closed_by_server());
    std::printf("\n  answers by status:");
    for (const auto& [s, n] : statuses) std::printf(" %s=%ld", s.c_str(), n);
    std::printf(
        "\n  connect(): p50 %.2f ms  p99 %.2f ms  max %.2f ms; listen queue at most %d; "
        "listen overflows %ld, drops %ld (machine-wide)\n"
        "  requests during which this program itself overslept a 2 ms sleep by > 50 ms: %ld\n",
        cpct(0.5), cpct(0.99), connects.empty() ? 0.0 : connects.back(), queue_max,
        drops1.first - drops0.first, drops1.second - drops0.second, machine_stalls);
    for (const auto& s : slow)
      std::printf(
          "  slow: %.1f ms at %.2f s (connect %.1f ms, to the first answer byte %.1f ms; listen "
          "queue up to %d; this program overslept up to %.1f ms)\n",
          s.t.total, s.at, s.t.connect, s.t.first_byte, s.queue, s.oversleep);
    std::fflush(stdout);
    return within == seq;
  };

  measure("without stalled clients", 3s, nullptr);
  Stallers st(port, conns);
  auto opening = Clock::now();
  lq.TakeMax();
  st.Start();
  auto fill_limit = Clock::now() + 120s;
  while (!st.filled() && Clock::now() < fill_limit) std::this_thread::sleep_for(50ms);
  std::printf(
      "stalled clients: %d of %d open after %.1f s (%ld connects failed; listen queue at most "
      "%d)\n",
      st.open(), conns, std::chrono::duration<double>(Clock::now() - opening).count(), st.failed(),
      lq.TakeMax());
  std::fflush(stdout);
  bool ok = measure("with stalled clients", duration, &st);
  st.Stop();
  lq.Stop();
  return ok ? 0 : 1;
}
