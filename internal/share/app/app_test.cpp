// The service binary run for real against throw-away MySQL and Redis, the
// configuration-centre, Nacos and merchant stand-ins: start-up failures and
// their exit statuses, serving, and the stop on signals.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "api/pb/api.pb.h"
#include "api/pb/mch.pb.h"
#include "internal/middleware/middleware.h"
#include "internal/share/app/cpu_quota.h"
#include "morvex/client.h"
#include "testing/configcentre/configcentre.h"
#include "testing/harness/process.h"
#include "testing/httpc/client.h"
#include "testing/mysqld/mysqld.h"
#include "testing/platform/platform.h"
#include "testing/platform/registry_env.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;

// Runs the binary in `dir` (its backup file lands there) with output to
// `out`; the environment is the test's.
pid_t Spawn(const std::string& dir, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves no service behind
    if (chdir(dir.c_str()) != 0) _exit(127);
    FILE* f = std::fopen(out.c_str(), "w");
    if (f == nullptr) _exit(127);
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
    execl(SHARESRV_BIN, SHARESRV_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The exit status (128 + signal when killed); -1 when it did not end within
// `limit` (it is killed then).
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A signed request of merchant 7007, player 42.
testkit::HttpRequest Signed(std::string method, std::string target, std::string body = {}) {
  return testkit::MakeRequest(std::move(method), std::move(target),
                              {{"X-MCH-ID", "7007"},
                               {"X-OPENID", "42"},
                               {"X-REQ-ID", "r1"},
                               {"X-SIGN", middleware::GetMD5ToLow("700742r1s")}},
                              std::move(body));
}

// The service's first merchant lookup finds and dials the merchant service
// within the lookup's own 200 ms bound, which a loaded sanitizer run may
// miss (the request is then refused: "the merchant not found"). Asks until
// a request passed the signature check: the record is kept from then on,
// and serves a later lookup that misses its bound.
bool MerchantKept(int port) {
  return WaitFor(
      [&] {
        auto [res, err] = testkit::HttpDo(port, Signed("POST", "/share/v2/report", "{}"), 5s);
        return !err && res.body().find("the merchant not found") == std::string::npos &&
               res.body().find("unauthorized") == std::string::npos;
      },
      20s);
}

// Seconds into the day of the first log entry whose line holds `text` (its
// "ts", "YYYY-MM-DD HH:MM:SS.ffff"); -1 when there is none.
double EntryTime(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  size_t ts = log.find("\"ts\":\"", line);
  if (ts == std::string::npos || ts > at) return -1;
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(log.c_str() + ts + 6 + 11, "%d:%d:%lf", &h, &m, &sec) != 3) return -1;
  return h * 3600 + m * 60 + sec;
}

struct Yaml {
  std::string runmode = "test";
  int rpc_port = 0;
  int http_port = 0;
  std::string mysql_addr;  // empty: the shared server
  bool award_redis = true;
};

class ServiceProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& my = testkit::MysqlServer::Shared();
    ASSERT_EQ(my.CreateSchemaDatabase("share"), "");
    ASSERT_TRUE(testkit::RedisServer::Shared().port() > 0);
  }

  void SetUp() override {
    dir_ = testkit::MakeTempDir("sharesrv");
    ASSERT_FALSE(nacos_.Start());
    testkit::ConfigCentre::Options o;
    o.hold = 300ms;
    centre_ = std::make_unique<testkit::ConfigCentre>(o);
    ASSERT_TRUE(centre_->Start()) << centre_->error();
    setenv("sarnic_appid", "share", 1);
    setenv("sarnic_ip", centre_->Addr().c_str(), 1);
    setenv("sarnic_namespaces", "server.yaml", 1);
    setenv("sarnic_tagname", "yaml", 1);
    setenv("MORVEX_LOCAL_IPV4", "127.0.0.1", 1);
    setenv("SHARESRV_HTTP_LISTEN_ADDR", "127.0.0.1", 1);
    setenv("SHARESRV_STOP_WAIT_MS", "300", 1);
  }
  void TearDown() override {
    if (pid_ > 0) WaitExit(pid_, 0ms);
    centre_.reset();
    nacos_.Stop();
    testkit::RemoveTree(dir_);
  }

  void Publish(const Yaml& y) {
    auto& my = testkit::MysqlServer::Shared();
    auto& rd = testkit::RedisServer::Shared();
    std::string redis = "{addr: '" + rd.Addr() + "', password: '" + rd.password() +
                        "', db: 0, pool_size: 4, pool_timeout: 1}";
    std::string doc = "runmode: '" + y.runmode + "'\nname: share-srv\n" +
                      "rpc_port: " + std::to_string(y.rpc_port) +
                      "\nhttp_port: " + std::to_string(y.http_port) + "\nmysql: {addr: '" +
                      (y.mysql_addr.empty() ? my.Addr() : y.mysql_addr) + "', user: '" + my.user() +
                      "', password: '" + my.password() + "', db: [share]}\nredis: " + redis + "\n" +
                      (y.award_redis ? "award_redis: " + redis + "\n" : "") +
                      "nacos: {namespace_id: public, ip: 127.0.0.1, port: " +
                      std::to_string(nacos_.nacos.port()) + "}\nlog: {file: '" + dir_ +
                      "/share.log', level: info}\n" +
                      "keys: {func_event: func_event, limit_event: limit_event}\n";
    centre_->PublishContent("server.yaml", doc);
  }

  void Start() { pid_ = Spawn(dir_, dir_ + "/out.txt"); }
  int Exit(std::chrono::milliseconds limit = 20s) {
    int st = WaitExit(pid_, limit);
    pid_ = -1;
    return st;
  }
  std::string Log() const { return testkit::ReadFile(dir_ + "/share.log"); }
  std::string Out() const { return testkit::ReadFile(dir_ + "/out.txt"); }
  std::string Both() const { return "log:\n" + Log() + "\nout:\n" + Out(); }
  bool Serving() const {
    return WaitFor([&] { return Log().find("serving on port:") != std::string::npos; }, 20s);
  }

  std::string dir_;
  testkit::NacosEnv nacos_;
  std::unique_ptr<testkit::ConfigCentre> centre_;
  pid_t pid_ = -1;
};

TEST_F(ServiceProcess, ServesBothInterfacesAndStopsOnSighupIgnoringASecondSignal) {
  Yaml y;
  y.rpc_port = testkit::FreePort();
  y.http_port = testkit::FreePort();
  Publish(y);
  Start();
  ASSERT_TRUE(Serving()) << Both();
  ASSERT_TRUE(testkit::WaitForPort(y.http_port, 5s)) << Both();
  ASSERT_TRUE(nacos_.WaitListed("share-srv", 1)) << Both();

  // RPC: an operation through the metrics filter, then the metrics page.
  morvex::Client client;
  pb::ArgLimit arg;
  arg.set_mch_id("1001");
  arg.set_openid("42");
  pb::LimitInfo reply;
  auto cerr =
      client.Call(morvex::WithTimeout(morvex::Background(), 3s), "share-srv.GetLimit", arg, &reply);
  auto metric = testkit::HttpDo(y.http_port, testkit::MakeRequest("GET", "/metric"));
  ASSERT_FALSE(metric.second) << metric.second.Text();
  EXPECT_EQ(metric.first.result_int(), 200);
  // Counted under its own method name, not the catch-all of unknown ones.
  const std::string& page = metric.first.body();
  EXPECT_NE(page.find("morvex_sharesrv_RPC_total{"), std::string::npos) << page;
  EXPECT_NE(page.find("method=\"GetLimit\""), std::string::npos) << page;
  EXPECT_NE(page.find(cerr ? "status=\"failed\"" : "status=\"ok\""), std::string::npos) << page;
  // Unsigned share requests are refused before the handler.
  auto share =
      testkit::HttpDo(y.http_port, testkit::MakeRequest("POST", "/share/v2/share", {}, "{}"));
  ASSERT_FALSE(share.second);
  EXPECT_EQ(share.first.result_int(), 401);
  EXPECT_EQ(share.first.body(), R"({"status":401,"msg":"unauthorized request"})");
  client.Close();

  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  std::this_thread::sleep_for(20ms);
  kill(pid_, SIGTERM);  // dropped: the stop is under way
  EXPECT_EQ(Exit(), 0) << Both();
  std::string log = Log();
  EXPECT_NE(log.find("receive signal:1 , server stopping ..."), std::string::npos) << log;
  EXPECT_NE(log.find("server exited"), std::string::npos) << log;
  EXPECT_NE(log.find("current use GOMAXPROCS"), std::string::npos) << log;
  EXPECT_NE(log.find("server[test] serving on port:" + std::to_string(y.http_port)),
            std::string::npos)
      << log;
  EXPECT_TRUE(WaitFor([&] { return nacos_.nacos.Instances("share-srv").empty(); }, 2s))
      << "the instance is deregistered";
}

TEST_F(ServiceProcess, WithoutPortsItServesNothingAndStopsCleanly) {
  Yaml y;
  y.runmode = "release";
  Publish(y);
  Start();
  ASSERT_TRUE(Serving()) << Both();
  EXPECT_NE(Log().find("server[release] serving on port:0"), std::string::npos) << Both();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << Both();
  EXPECT_NE(Log().find("server exited"), std::string::npos) << Both();
  EXPECT_TRUE(nacos_.nacos.Instances("share-srv").empty());
}

TEST_F(ServiceProcess, StartUpFailuresEndWithTheirStatus) {
  struct Case {
    std::string name;
    std::function<void(Yaml&)> edit;
    int status;
    std::string text;  // in the log or on standard output/error
  };
  int taken_port = 0;
  int listener = -1;
  std::vector<Case> cases = {
      // First: later cases leave a backup file that would stand in for the centre.
      {"configuration not fetched", [&](Yaml&) { centre_->SetFetchStatus(500); }, 1, "500"},
      {"mysql refused",
       [](Yaml& y) { y.mysql_addr = "127.0.0.1:" + std::to_string(testkit::FreePort()); }, 1,
       "init mysql failed: "},
      {"unknown run mode", [](Yaml& y) { y.runmode = "staging"; }, 2, "staging"},
      {"missing section", [](Yaml& y) { y.award_redis = false; }, 1,
       "configuration has no award_redis section"},
      {"rpc port taken", [&](Yaml& y) { y.rpc_port = taken_port; }, 1, "server run rpc failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "rpc port taken") {
      taken_port = testkit::FreePort();
      listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(taken_port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(listen(listener, 1), 0);
    }
    Yaml y;
    y.http_port = testkit::FreePort();
    c.edit(y);
    Publish(y);
    Start();
    EXPECT_EQ(Exit(), c.status) << Both();
    EXPECT_NE(Both().find(c.text), std::string::npos) << Both();
    if (c.name == "mysql refused") {
      EXPECT_EQ(Log().find("serving on port"), std::string::npos);
      EXPECT_FALSE(testkit::WaitForPort(y.http_port, 100ms));
    }
    std::remove((dir_ + "/share.log").c_str());
    centre_->SetFetchStatus(0);
  }
  if (listener >= 0) close(listener);
}

TEST_F(ServiceProcess, ARequestOutlastingTheStopWaitFailsTheStopButTheProcessStillEnds) {
  setenv("SHARESRV_STOP_WAIT_MS", "50", 1);  // below the merchant lookup's 200 ms bound
  testkit::MerchantStandIn mch;
  mch.SetDelay(600ms);  // the lookup gives up at its own 200 ms bound first
  ASSERT_FALSE(mch.Start());
  Yaml y;
  y.http_port = testkit::FreePort();
  Publish(y);
  Start();
  ASSERT_TRUE(Serving()) << Both();
  ASSERT_TRUE(testkit::WaitForPort(y.http_port, 5s));
  // Asked again while no lookup reached the stand-in: a first lookup that
  // spent its bound finding and dialling the merchant service never does.
  std::thread req([&] {
    for (int i = 0; i < 20 && mch.Lookups().empty(); ++i) {
      testkit::HttpDo(
          y.http_port,
          testkit::MakeRequest("GET", "/share/v2/limit", {{"X-SIGN", "x"}, {"X-MCH-ID", "7"}}), 3s);
    }
  });
  EXPECT_TRUE(WaitFor([&] { return !mch.Lookups().empty(); }, 20s));
  EXPECT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << Both();
  req.join();
  EXPECT_NE(Log().find("server stop failed: "), std::string::npos) << Both();
  EXPECT_EQ(Log().find("server exited"), std::string::npos) << Both();
}

TEST_F(ServiceProcess, AStuckRPCRequestDoesNotHoldTheStop) {
  Yaml y;
  y.rpc_port = testkit::FreePort();
  Publish(y);
  Start();
  ASSERT_TRUE(Serving()) << Both();
  ASSERT_TRUE(nacos_.WaitListed("share-srv", 1)) << Both();
  auto& my = testkit::MysqlServer::Shared();
  ASSERT_TRUE(my.Pause());
  morvex::Client client;
  std::atomic<bool> done{false};
  std::thread call([&] {
    pb::ArgLimit arg;
    arg.set_mch_id("stuck");
    arg.set_openid("42");
    arg.set_app_type("minigame");
    pb::LimitInfo reply;
    (void)client.Call(morvex::WithTimeout(morvex::Background(), 10s), "share-srv.GetLimit", arg,
                      &reply);
    done = true;
  });
  std::this_thread::sleep_for(300ms);  // the call reaches the paused server
  EXPECT_FALSE(done) << "the call did not wait for MySQL";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kill(pid_, SIGTERM), 0);
  int st = Exit(20s);
  auto took = std::chrono::steady_clock::now() - t0;
  my.Resume();
  call.join();
  client.Close();
  EXPECT_EQ(st, 0) << Both();
  EXPECT_LT(took, 2500ms) << Both();  // the read itself gives up after about 5 s
}

// One stop wait covers both servers: with a request stalled on each
// (MySQL paused), the stop ends after about one wait, not one per server.
TEST_F(ServiceProcess, OneStopWaitCoversBothServers) {
  setenv("SHARESRV_STOP_WAIT_MS", "2000", 1);
  testkit::MerchantStandIn mch;
  pb::MchInfo info;
  info.set_id(7007);
  info.set_name("7007");
  info.set_secret("s");
  mch.Put(info);
  ASSERT_FALSE(mch.Start());
  Yaml y;
  y.rpc_port = testkit::FreePort();
  y.http_port = testkit::FreePort();
  Publish(y);
  Start();
  ASSERT_TRUE(Serving()) << Both();
  ASSERT_TRUE(testkit::WaitForPort(y.http_port, 5s)) << Both();
  ASSERT_TRUE(nacos_.WaitListed("share-srv", 1)) << Both();
  ASSERT_TRUE(MerchantKept(y.http_port)) << Both();
  auto& my = testkit::MysqlServer::Shared();
  ASSERT_TRUE(my.Pause());

  morvex::Client client;
  std::atomic<bool> rpc_done{false}, http_done{false};
  std::thread call([&] {
    pb::ArgLimit arg;
    arg.set_mch_id("stuck-rpc");
    arg.set_openid("42");
    arg.set_app_type("minigame");
    pb::LimitInfo reply;
    (void)client.Call(morvex::WithTimeout(morvex::Background(), 10s), "share-srv.GetLimit", arg,
                      &reply);
    rpc_done = true;
  });
  std::thread req([&] {
    testkit::HttpDo(y.http_port, Signed("GET", "/share/v2/limit?app_type=minigame"), 10s);
    http_done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return !mch.Lookups().empty(); }, 3s));
  std::this_thread::sleep_for(300ms);  // both requests reach the paused server
  EXPECT_FALSE(rpc_done) << "the RPC call did not wait for MySQL";
  EXPECT_FALSE(http_done) << "the HTTP request did not wait for MySQL";

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kill(pid_, SIGTERM), 0);
  int st = Exit(20s);
  auto took = std::chrono::steady_clock::now() - t0;
  my.Resume();
  call.join();
  req.join();
  client.Close();
  EXPECT_EQ(st, 0) << Both();
  EXPECT_LT(took, 15s) << Both();
  // The stop itself, from the signal's entry to the stop's result: the
  // stalled requests were given the wait, but one wait, not one per server
  // (two in a row take 4 s).
  std::string log = Log();
  double begun = EntryTime(log, "receive signal:15"),
         ended = EntryTime(log, "server stop failed: ");
  ASSERT_GE(begun, 0) << Both();
  ASSERT_GE(ended, 0) << Both();
  double stop = ended - begun + (ended < begun ? 86400 : 0);
  EXPECT_GE(stop, 1.5) << Both();
  EXPECT_LT(stop, 3.4) << Both();
}

TEST_F(ServiceProcess, AStopSignalDuringStartUpActsAsByDefault) {
  Publish(Yaml{});
  centre_->StallPolls(true);  // start-up waits for the configuration
  Start();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(5s), 128 + SIGTERM) << Both();
  centre_->StallPolls(false);
}

TEST(CpuQuota, ReadsBothCgroupForms) {
  EXPECT_EQ(QuotaFromCPUMax("200000 100000\n"), 2);
  EXPECT_EQ(QuotaFromCPUMax("150000 100000"), 2);
  EXPECT_EQ(QuotaFromCPUMax("50000 100000"), 1);
  EXPECT_EQ(QuotaFromCPUMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(QuotaFromCPUMax("garbage"), std::nullopt);
  EXPECT_EQ(QuotaFromCFS("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(QuotaFromCFS("300000\n", "100000\n"), 3);
  auto dir = testkit::MakeTempDir("cgroup");
  std::ofstream(dir + "/cpu.max") << "100000 100000\n";
  EXPECT_EQ(SizeWorkers(dir).n, 1);
  testkit::RemoveTree(dir);
  auto none = testkit::MakeTempDir("cgroup");
  EXPECT_GE(SizeWorkers(none).n, 1);
  // Without a quota, the CPUs the process may run on, not the machine's:
  // a thread pinned to one CPU sizes one worker.
  std::thread([&] {
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(SizeWorkers(none).n, 1);
  }).join();
  testkit::RemoveTree(none);
}

}  // namespace
}  // namespace sharesrv::share
