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
//
// Prints requests per second, p50/p99 latency and, with --pid, the service
// process's CPU milliseconds per 1,000 requests (user + system, /proc).

#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  setenv("MORVEX_LOCAL_IPV4", "127.0.0.1", 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  auto f = Flags(argc, argv);
  if (mode == "mysql") return MysqlLoad(f);
  if (mode == "rpc") return RPCLoad(f);
  if (mode == "sign") return Sign(f);
  if (mode == "questions") return Questions(f);
  std::fprintf(stderr, "usage: stack_load mysql|rpc|sign [--flag value]...\n");
  return 2;
}
