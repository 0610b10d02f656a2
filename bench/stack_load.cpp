// Load against the local stack (testing/stack), bounded in time; driven by
// bench/stack/run, which starts the stack and passes its addresses.
//
//   stack_load mysql --addr H:P --user U --password-file F --db D [--conns 64] [--duration-ms
//   10000] [--players 1000]
//       point selects by the players' unique key (the service's player read),
//       each connection on its own thread; first fills `players` rows
//   stack_load rpc --addr H:P --pid SERVICE_PID [--inflight 64] [--duration-ms 10000] [--players
//   1000]
//       ShareData over the RPC framework as a closed loop
//   stack_load questions --addr H:P --user U --password-file F --db D
//       the server's count of statements received (global Questions)
//   stack_load sign --secret-file F [--players 1000] [--count 20000]
//       lines "<req id> <open id> <X-SIGN>" for bench/stack/share.lua
//   stack_load isolation --addr H:P --pid SERVICE_PID [--reports 1000] [--conns 8]
//   [--idle-ms 5000] [--after-ms 3000] [--players 1000] [--limit-ms 120000]
//       a closed loop of GetLimit calls on one connection, idle for idle-ms,
//       then a one-off burst of `reports` Report calls over `conns` other
//       connections (one player each), then after-ms more; prints GetLimit's
//       p50/p99 idle, during the burst and after, the burst's own figures,
//       and the service's thread count before, during (least and most) and
//       after (sampled every 10 ms); with --http-port, also the service's
//       waits (its /debug/pprof/waits page) over the burst, and GetLimit's
//       time in the service at p99 idle and during the burst by the
//       service's per-request figures: the whole, its MySQL part, and the
//       time outside its statement (its task's wake-ups, runs and the
//       pool's hand-over), with the burst's figure against idle
//
// Prints requests per second, p50/p99 latency and, with --pid, the service
// process's CPU milliseconds per 1,000 requests (user + system, /proc).

#include <mysql.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/pb/api.pb.h"
#include "bench/closed_loop.h"
#include "bench/one_address.h"
#include "internal/middleware/middleware.h"
#include "morvex/client.h"
#include "morvex/registry.h"
#include "testing/stack/demo.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace demo = sharesrv::stack;

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 2; i + 1 < argc; i += 2) f[argv[i]] = argv[i + 1];
  return f;
}

std::string Get(const std::map<std::string, std::string>& f, const std::string& k,
                const std::string& dflt = "") {
  auto it = f.find(k);
  return it == f.end() ? dflt : it->second;
}

std::string ReadSecret(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

std::string OpenID(int i) {
  return std::to_string(2000000 + i);
}

// CPU time of a process in milliseconds (utime + stime), -1 when unknown.
double CPUms(const std::string& pid) {
  if (pid.empty()) return -1;
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void PrintFigures(const char* what, std::vector<double>& lat_us, int64_t failures, double seconds,
                  double cpu_ms) {
  std::sort(lat_us.begin(), lat_us.end());
  auto pct = [&](double p) {
    return lat_us.empty() ? 0.0 : lat_us[static_cast<size_t>(p * (lat_us.size() - 1))];
  };
  const double n = static_cast<double>(lat_us.size());
  std::printf("%s: %.0f req/s  p50 %.2f ms  p99 %.2f ms  (%zu ok, %lld failed, %.1f s)", what,
              n / seconds, pct(0.50) / 1000, pct(0.99) / 1000, lat_us.size(),
              static_cast<long long>(failures), seconds);
  if (cpu_ms >= 0 && n > 0)
    std::printf("  service CPU %.1f ms per 1000 requests", cpu_ms / (n / 1000));
  std::printf("\n");
}

MYSQL* Connect(const std::map<std::string, std::string>& f) {
  std::string addr = Get(f, "--addr");
  size_t colon = addr.rfind(':');
  MYSQL* m = mysql_init(nullptr);
  unsigned timeout = 5;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  if (!mysql_real_connect(m, addr.substr(0, colon).c_str(), Get(f, "--user").c_str(),
                          ReadSecret(Get(f, "--password-file")).c_str(), Get(f, "--db").c_str(),
                          static_cast<unsigned>(std::stoi(addr.substr(colon + 1))), nullptr, 0)) {
    std::fprintf(stderr, "stack_load: mysql: %s\n", mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

int MysqlLoad(const std::map<std::string, std::string>& f) {
  const int conns = std::stoi(Get(f, "--conns", "64"));
  const int players = std::stoi(Get(f, "--players", "1000"));
  const auto duration = std::chrono::milliseconds(std::stoi(Get(f, "--duration-ms", "10000")));
  MYSQL* setup = Connect(f);
  if (!setup) return 1;
  std::string fill = "INSERT IGNORE INTO players (`mch_id`,`openid`,`data`) VALUES ";
  for (int i = 0; i < players; ++i) {
    fill += (i ? ",('" : "('") + std::string(demo::kDemoMch) + "','" + OpenID(i) + "','{}')";
  }
  if (mysql_query(setup, fill.c_str()) != 0) {
    std::fprintf(stderr, "stack_load: fill players: %s\n", mysql_error(setup));
    return 1;
  }
  mysql_close(setup);

  std::vector<std::vector<double>> lat(conns);
  std::atomic<int64_t> failures{0};
  const auto end = Clock::now() + duration;
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      mysql_thread_init();
      MYSQL* m = Connect(f);
      if (!m) {
        ++failures;
        mysql_thread_end();
        return;
      }
      for (int i = t; Clock::now() < end; i += conns) {
        std::string q = "SELECT `id`,`data`,`update` FROM players WHERE `mch_id`='" +
                        std::string(demo::kDemoMch) + "' AND `openid`='" + OpenID(i % players) +
                        "'";
        auto t0 = Clock::now();
        bool ok = mysql_real_query(m, q.data(), q.size()) == 0;
        if (MYSQL_RES* r = ok ? mysql_store_result(m) : nullptr) {
          ok = mysql_fetch_row(r) != nullptr;
          mysql_free_result(r);
        } else {
          ok = false;
        }
        if (ok) {
          lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } else {
          ++failures;
        }
      }
      mysql_close(m);
      mysql_thread_end();
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  PrintFigures(("mariadb point select, " + std::to_string(conns) + " connections").c_str(), all,
               failures, seconds, -1);
  return 0;
}

int Questions(const std::map<std::string, std::string>& f) {
  MYSQL* m = Connect(f);
  if (!m) return 1;
  const char* q = "SHOW GLOBAL STATUS LIKE 'Questions'";
  MYSQL_RES* r = mysql_query(m, q) == 0 ? mysql_store_result(m) : nullptr;
  MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr;
  if (row) std::printf("%s\n", row[1]);
  if (r) mysql_free_result(r);
  mysql_close(m);
  return row ? 0 : 1;
}

int RPCLoad(const std::map<std::string, std::string>& f) {
  const int inflight = std::stoi(Get(f, "--inflight", "64"));
  const int players = std::stoi(Get(f, "--players", "1000"));
  const auto duration = std::chrono::milliseconds(std::stoi(Get(f, "--duration-ms", "10000")));
  const std::string service = Get(f, "--service", "share-srv");
  morvex::RegisterRegistry(std::make_shared<benchloop::OneAddress>(Get(f, "--addr")));
  morvex::Client client({.DisableHeartbeat = true});
  std::vector<pb::ArgShare> args(players);
  for (int i = 0; i < players; ++i) {
    pb::ArgShare& a = args[i];
    a.set_openid(OpenID(i));
    a.set_mch_id(demo::kDemoMch);
    a.set_app_type("app");
    a.set_req_id("rpc-" + std::to_string(i));
    a.set_func(demo::kDemoTag);
    a.set_app_id(demo::kDemoAppID);
    a.set_channel_id(demo::kDemoChannel);
    a.set_platform(2);
    a.set_region(demo::kDemoRegion);
  }
  // One warm-up call dials the connection and fills the rule caches.
  pb::ShareData first;
  if (auto err = client.Call(morvex::Background(), service + ".ShareData", args[0], &first)) {
    std::fprintf(stderr, "stack_load: rpc: %s\n", err.Text().c_str());
    return 1;
  }
  std::atomic<uint64_t> next{0};
  const std::string method = service + ".ShareData";
  const double cpu0 = CPUms(Get(f, "--pid"));
  benchloop::Loop loop(duration);
  loop.Run(inflight, [&](benchloop::Loop::Done done) {
    const auto& arg = args[next++ % args.size()];
    auto [call, err] =
        client.Go(morvex::Background(), method, arg, std::make_shared<pb::ShareData>(),
                  [done](morvex::Call& c) { done(!c.Error()); });
    if (err) done(false);
  });
  const double cpu1 = CPUms(Get(f, "--pid"));
  PrintFigures(("rpc ShareData, " + std::to_string(inflight) + " in flight").c_str(),
               loop.latencies_us, loop.failures, loop.seconds_,
               cpu0 >= 0 && cpu1 >= 0 ? cpu1 - cpu0 : -1);
  client.Close();
  morvex::RegisterRegistry(nullptr);
  return 0;
}

int Sign(const std::map<std::string, std::string>& f) {
  const std::string secret = ReadSecret(Get(f, "--secret-file"));
  const int players = std::stoi(Get(f, "--players", "1000"));
  const int count = std::stoi(Get(f, "--count", "20000"));
  for (int i = 0; i < count; ++i) {
    const std::string req = "wrk-" + std::to_string(i), open = OpenID(i % players);
    std::printf("%s %s %s\n", req.c_str(), open.c_str(),
                sharesrv::middleware::GetMD5ToLow(std::string(demo::kDemoMch) + open + req + secret)
                    .c_str());
  }
  return 0;
}

// The thread count of a process (/proc/PID/status), -1 when unknown.
int Threads(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The names of a process's threads (/proc/PID/task/*/comm), sorted.
std::vector<std::string> ThreadNames(const std::string& pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The service's debug page /debug/pprof/waits on 127.0.0.1:port (its
// body); empty when unreachable.
std::string WaitsPage(const std::string& port) {
  if (port.empty()) return {};
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
    const std::string req =
        "GET /debug/pprof/waits HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    std::string body;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(body, 1 << 20), ec);  // to the peer's close
    const size_t head = body.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : body.substr(head + 4);
  } catch (const std::exception&) {
    return {};
  }
}

// The wait totals by kind of a waits page ("kind count total_ms ..." lines).
std::map<std::string, std::pair<double, double>> Waits(const std::string& page) {
  std::map<std::string, std::pair<double, double>> out;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string kind;
    double count = 0, ms = 0;
    if (line.empty() || line[0] == '#' || !(f >> kind >> count >> ms)) continue;
    out[kind] = {count, ms};
  }
  return out;
}

// One RPC method's per-request histograms of a waits page, by figure
// ("request <method> <figure> <count> <bucket>:<n> ..." lines; bucket b
// holds durations up to 2^((b+1)/8) us, pkg/waits/request.h).
using Histograms = std::map<std::string, std::map<int, uint64_t>>;
Histograms Figures(const std::string& page, const std::string& method) {
  Histograms out;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string tag, cls, figure, bucket;
    uint64_t count = 0;
    if (!(f >> tag >> cls >> figure >> count) || tag != "request" || cls != method) continue;
    auto& h = out[figure];
    while (f >> bucket) {
      const size_t colon = bucket.find(':');
      if (colon == std::string::npos) continue;
      h[std::stoi(bucket.substr(0, colon))] = std::stoull(bucket.substr(colon + 1));
    }
  }
  return out;
}

// The p-th percentile (ms, a bucket's upper bound) of one figure's requests
// between two snapshots, and how many there were.
std::pair<double, uint64_t> FigurePercentile(const Histograms& a, const Histograms& b,
                                             const std::string& figure, double p) {
  std::map<int, uint64_t> d;
  uint64_t n = 0;
  if (auto it = b.find(figure); it != b.end()) {
    const auto* before = a.contains(figure) ? &a.at(figure) : nullptr;
    for (auto [bucket, count] : it->second) {
      uint64_t was = 0;
      if (before) {
        if (auto w = before->find(bucket); w != before->end()) was = w->second;
      }
      if (count > was) {
        d[bucket] = count - was;
        n += count - was;
      }
    }
  }
  if (n == 0) return {0, 0};
  const auto want = static_cast<uint64_t>(std::ceil(p * static_cast<double>(n)));
  uint64_t seen = 0;
  for (auto [bucket, count] : d) {
    seen += count;
    if (seen >= want) return {std::exp2(static_cast<double>(bucket + 1) / 8) / 1000, n};
  }
  return {0, n};
}

// "kind N (X ms each); ..." of the waits between two snapshots.
std::string WaitsBetween(const std::map<std::string, std::pair<double, double>>& a,
                         const std::map<std::string, std::pair<double, double>>& b) {
  std::string out;
  for (const auto& [kind, v] : b) {
    auto it = a.find(kind);
    const double n = v.first - (it == a.end() ? 0 : it->second.first);
    const double ms = v.second - (it == a.end() ? 0 : it->second.second);
    if (n <= 0) continue;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%s %.0f (%.1f ms each)", out.empty() ? "" : "; ",
                  kind.c_str(), n, ms / n);
    out += buf;
  }
  return out.empty() ? "none" : out;
}

pb::ArgReport ReportArg(int i, int players) {
  pb::ArgReport a;
  a.set_openid(OpenID(i % players));
  a.set_mch_id(demo::kDemoMch);
  a.set_app_type("app");
  a.set_req_id("iso-" + std::to_string(i));
  a.set_func(demo::kDemoTag);
  a.set_app_id(demo::kDemoAppID);
  a.set_channel_id(demo::kDemoChannel);
  a.set_platform(2);
  a.set_region(demo::kDemoRegion);
  a.set_type("ad");
  a.set_method(4);
  a.set_result(1);
  return a;
}

int Isolation(const std::map<std::string, std::string>& f) {
  using std::chrono::milliseconds;
  const int reports = std::stoi(Get(f, "--reports", "1000"));
  const int conns = std::stoi(Get(f, "--conns", "8"));
  const int players = std::stoi(Get(f, "--players", "1000"));
  const auto idle = milliseconds(std::stoi(Get(f, "--idle-ms", "5000")));
  const auto after = milliseconds(std::stoi(Get(f, "--after-ms", "3000")));
  const auto limit = milliseconds(std::stoi(Get(f, "--limit-ms", "120000")));
  const std::string pid = Get(f, "--pid");
  const std::string service = Get(f, "--service", "share-srv");
  if (pid.empty() || reports <= 0 || conns <= 0 || players <= 0) {
    std::fprintf(stderr, "stack_load: isolation needs --addr and --pid\n");
    return 2;
  }
  morvex::RegisterRegistry(std::make_shared<benchloop::OneAddress>(Get(f, "--addr")));
  // One client per connection: a client holds one connection per address.
  morvex::Client limit_client({.DisableHeartbeat = true});
  std::vector<std::unique_ptr<morvex::Client>> burst;
  for (int i = 0; i < conns; ++i) {
    burst.push_back(
        std::make_unique<morvex::Client>(morvex::ClientOption{.DisableHeartbeat = true}));
  }
  pb::ArgLimit limit_arg;
  limit_arg.set_openid(demo::kDemoOpenID);
  limit_arg.set_mch_id(demo::kDemoMch);
  limit_arg.set_app_type("app");
  limit_arg.set_req_id("iso-limit");
  limit_arg.set_platform(2);
  // Dial every connection and warm the caches before measuring.
  for (morvex::Client* c : [&] {
         std::vector<morvex::Client*> all{&limit_client};
         for (auto& b : burst) all.push_back(b.get());
         return all;
       }()) {
    pb::LimitInfo li;
    if (auto err = c->Call(morvex::WithTimeout(morvex::Background(), std::chrono::seconds(5)),
                           service + ".GetLimit", limit_arg, &li)) {
      std::fprintf(stderr, "stack_load: GetLimit: %s\n", err.Text().c_str());
      return 1;
    }
  }

  // One Report first, by a player outside the burst: the service's first
  // merchant lookup starts its client (and that client's threads) now, not
  // during the burst.
  {
    pb::ArgReport first = ReportArg(players, players + 1);
    first.set_req_id("iso-first");
    pb::ReplyReport reply;
    if (auto err =
            burst[0]->Call(morvex::WithTimeout(morvex::Background(), std::chrono::seconds(10)),
                           service + ".Report", first, &reply)) {
      std::fprintf(stderr, "stack_load: Report: %s\n", err.Text().c_str());
      return 1;
    }
  }

  // Phases: 0 idle, 1 burst, 2 after, 3 stop.
  std::atomic<int> phase{0};
  struct Sample {
    std::vector<double> lat_us;
    int64_t failed = 0;
  };
  std::array<Sample, 3> limit_lat;
  std::array<std::pair<int, int>, 3> threads{};  // least, most per phase
  for (auto& t : threads) t = {1 << 30, -1};
  int threads_before = Threads(pid), threads_after = -1;
  const std::vector<std::string> names_before = ThreadNames(pid);
  std::mutex mu;  // guards limit_lat and threads
  std::thread limit_loop([&] {
    for (int p; (p = phase.load()) < 3;) {
      pb::LimitInfo li;
      auto t0 = Clock::now();
      auto err =
          limit_client.Call(morvex::WithTimeout(morvex::Background(), std::chrono::seconds(5)),
                            service + ".GetLimit", limit_arg, &li);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      std::lock_guard lock(mu);
      if (err) {
        ++limit_lat[p].failed;
      } else {
        limit_lat[p].lat_us.push_back(us);
      }
    }
  });
  std::thread sampler([&] {
    for (int p; (p = phase.load()) < 3;) {
      const int n = Threads(pid);
      {
        std::lock_guard lock(mu);
        threads[p].first = std::min(threads[p].first, n);
        threads[p].second = std::max(threads[p].second, n);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  });

  const std::string http_port = Get(f, "--http-port");
  const std::string page_idle = WaitsPage(http_port);
  std::this_thread::sleep_for(idle);
  const std::string page0 = WaitsPage(http_port);
  const auto waits_idle = Waits(page_idle), waits0 = Waits(page0);
  const double cpu0 = CPUms(pid);
  std::vector<pb::ArgReport> args;
  for (int i = 0; i < reports; ++i) args.push_back(ReportArg(i, players));
  std::vector<double> report_us(reports, -1);
  std::mutex done_mu;
  std::condition_variable done_cv;
  int done = 0, failed = 0, refused = 0;
  std::string first_error;
  phase = 1;
  const auto burst_start = Clock::now();
  for (int i = 0; i < reports; ++i) {
    auto t0 = Clock::now();
    auto finish = [&, i, t0](const errors::Error& err) {
      std::lock_guard lock(done_mu);
      if (err) {
        ++failed;
        if (first_error.empty()) first_error = err.Text();
      } else {
        report_us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      }
      if (++done == reports) done_cv.notify_all();
    };
    auto [call, err] = burst[i % conns]->Go(morvex::Background(), service + ".Report", args[i],
                                            std::make_shared<pb::ReplyReport>(),
                                            [finish](morvex::Call& c) { finish(c.Error()); });
    if (err) {
      {
        std::lock_guard lock(done_mu);
        ++refused;
      }
      finish(err);
    }
  }
  bool all = false;
  {
    std::unique_lock lock(done_mu);
    all = done_cv.wait_for(lock, limit, [&] { return done == reports; });
  }
  const double burst_s = std::chrono::duration<double>(Clock::now() - burst_start).count();
  const double cpu1 = CPUms(pid);
  const std::string page1 = WaitsPage(http_port);
  const auto waits1 = Waits(page1);
  phase = 2;
  std::this_thread::sleep_for(after);
  threads_after = Threads(pid);
  phase = 3;
  limit_loop.join();
  sampler.join();

  std::lock_guard lock(mu);
  std::lock_guard dlock(done_mu);
  const char* names[] = {"idle", "burst", "after"};
  const double idle_p99 = Percentile(limit_lat[0].lat_us, 0.99);
  for (int p = 0; p < 3; ++p) {
    const auto& s = limit_lat[p];
    const double p99 = Percentile(s.lat_us, 0.99);
    std::printf(
        "isolation: GetLimit %-5s %6zu calls  p50 %.2f ms  p99 %.2f ms  (%.2f of idle p99)  %lld "
        "failed\n",
        names[p], s.lat_us.size(), Percentile(s.lat_us, 0.50) / 1000, p99 / 1000,
        idle_p99 > 0 ? p99 / idle_p99 : 0.0, static_cast<long long>(s.failed));
  }
  std::vector<double> ok_us;
  for (double us : report_us)
    if (us >= 0) ok_us.push_back(us);
  std::printf(
      "isolation: Report burst: %d calls over %d connections, %zu ok, %d failed (%d refused at "
      "start)%s, "
      "all answered in %.2f s; per call p50 %.1f ms  p99 %.1f ms; service CPU %.0f ms\n",
      reports, conns, ok_us.size(), failed, refused, all ? "" : " NOT ALL ANSWERED", burst_s,
      Percentile(ok_us, 0.50) / 1000, Percentile(ok_us, 0.99) / 1000, cpu1 - cpu0);
  if (!first_error.empty()) std::printf("isolation: first Report error: %s\n", first_error.c_str());
  if (!waits0.empty() && !waits1.empty()) {
    std::printf("isolation: service waits, idle (GetLimit alone): %s\n",
                WaitsBetween(waits_idle, waits0).c_str());
    std::printf("isolation: service waits, during the burst (both): %s\n",
                WaitsBetween(waits0, waits1).c_str());
  }
  // GetLimit's time in the service by the service's own per-request
  // figures: the whole, its MySQL part, and what lies outside its
  // statement (its task's wake-ups, runs and the pool's hand-over).
  const Histograms fig_idle = Figures(page_idle, "GetLimit"), fig0 = Figures(page0, "GetLimit"),
                   fig1 = Figures(page1, "GetLimit");
  if (!fig1.empty()) {
    double outside[2] = {0, 0};
    const Histograms* from[2] = {&fig_idle, &fig0};
    const Histograms* to[2] = {&fig0, &fig1};
    const char* phase_names[2] = {"idle", "burst"};
    for (int p = 0; p < 2; ++p) {
      auto [total, n] = FigurePercentile(*from[p], *to[p], "total", 0.99);
      auto mysql = FigurePercentile(*from[p], *to[p], "mysql", 0.99).first;
      auto out_mysql = FigurePercentile(*from[p], *to[p], "outside_mysql", 0.99).first;
      outside[p] = FigurePercentile(*from[p], *to[p], "outside_statement", 0.99).first;
      // Two parts of it: the task's start, and the pool's wait and hand-over.
      auto start = FigurePercentile(*from[p], *to[p], "start", 0.99).first;
      auto pool = FigurePercentile(*from[p], *to[p], "pool", 0.99).first;
      std::printf(
          "isolation: GetLimit in the service %-5s %6llu calls  p99: whole %.3f ms  MySQL part "
          "%.3f ms  outside its statement %.3f ms  (outside MySQL waits %.3f ms; task start %.3f "
          "ms, pool %.3f ms)\n",
          phase_names[p], static_cast<unsigned long long>(n), total, mysql, outside[p], out_mysql,
          start, pool);
    }
    std::printf(
        "isolation: GetLimit outside its statement, p99 during the burst: %.2f of idle (goal: at "
        "most 2)\n",
        outside[0] > 0 ? outside[1] / outside[0] : 0.0);
  }
  std::printf(
      "isolation: service threads: before %d; idle %d-%d; during the burst %d-%d; after %d-%d; at "
      "the end %d\n",
      threads_before, threads[0].first, threads[0].second, threads[1].first, threads[1].second,
      threads[2].first, threads[2].second, threads_after);
  std::vector<std::string> added;
  const std::vector<std::string> names_after = ThreadNames(pid);
  std::set_difference(names_after.begin(), names_after.end(), names_before.begin(),
                      names_before.end(), std::back_inserter(added));
  if (!added.empty()) {
    std::string list;
    for (const auto& n : added) list += (list.empty() ? "" : ", ") + n;
    std::printf("isolation: threads started since the idle phase began: %s\n", list.c_str());
  }
  limit_client.Close();
  for (auto& b : burst) b->Close();
  morvex::RegisterRegistry(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("MORVEX_LOCAL_IPV4", "127.0.0.1", 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  auto f = Flags(argc, argv);
  if (mode == "mysql") return MysqlLoad(f);
  if (mode == "rpc") return RPCLoad(f);
  if (mode == "sign") return Sign(f);
  if (mode == "questions") return Questions(f);
  if (mode == "isolation") return Isolation(f);
  std::fprintf(stderr, "usage: stack_load mysql|rpc|sign|questions|isolation [--flag value]...\n");
  return 2;
}
