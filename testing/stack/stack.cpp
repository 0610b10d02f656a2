#include "testing/stack/stack.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/stack/demo.h"
#include "testing/stack/smoke.h"

namespace sharesrv::stack {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTopic = "share_statistics";

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out) && ::chmod(path.c_str(), 0600) == 0;
}

std::string Tail(const std::string& file, size_t bytes = 2000) {
  std::string all = testkit::ReadFile(file);
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

bool Executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string WaitForLine(const std::string& file, const std::string& prefix,
                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::istringstream lines(testkit::ReadFile(file));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    if (Clock::now() >= deadline) return "";
    std::this_thread::sleep_for(50ms);
  }
}

std::string BuildDirOf(const std::string& self_exe) {
  // <build>/testing/stack/<binary>
  std::string dir = self_exe;
  for (int i = 0; i < 3; ++i) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return ".";
    dir.resize(slash);
  }
  return dir.empty() ? "/" : dir;
}

Stack::Stack(StackOptions opts) : opts_(std::move(opts)) {}

bool Stack::Fail(const std::string& what) {
  error_ = what;
  return false;
}

bool Stack::Spawn(const std::string& name, std::vector<std::string> argv,
                  std::chrono::milliseconds grace) {
  if (!Executable(argv[0])) return Fail(name + ": " + argv[0] + " is not built");
  StackChild child{name, dir_ + "/" + name + ".log", std::make_unique<testkit::ChildProcess>()};
  if (!child.proc->Start(argv, child.log)) return Fail(name + ": cannot start " + argv[0]);
  pids_.push_back(child.proc->pid());
  children_.emplace_back(std::move(child), grace);
  return true;
}

std::string Stack::LogOf(const std::string& name) const {
  for (const auto& [c, grace] : children_) {
    if (c.name == name) return c.log;
  }
  return "";
}

pid_t Stack::ServicePid() const {
  for (const auto& [c, grace] : children_) {
    if (c.name == "service") return c.proc->pid();
  }
  return -1;
}

std::vector<pid_t> Stack::Pids() const {
  return pids_;
}

std::string Stack::Exited() {
  for (auto& [c, grace] : children_) {
    if (!c.proc->Running()) return c.name;
  }
  return "";
}

bool Stack::StartDatabase() {
  if (!mysql_.Start()) return Fail("mariadbd: " + mysql_.error());
  if (auto err = mysql_.CreateSchemaDatabase("share"); !err.empty()) return Fail("schema: " + err);
  if (auto err = mysql_.RootExec(DemoFixtureSQL(), "share"); !err.empty())
    return Fail("demo fixture: " + err);
  if (!redis_.Start()) return Fail("redis-server: " + redis_.error());
  return true;
}

std::vector<std::string> Stack::ServiceEnv() const {
  return {
      "sarnic_appid=share-srv",
      "sarnic_cluster=default",
      "sarnic_namespaces=server.yaml",
      "sarnic_tagname=yaml",
      "sarnic_ip=127.0.0.1:" + std::to_string(cc_port_),
      // The RPC server listens and registers on loopback, the HTTP server
      // (with its unsigned debug routes) binds loopback only.
      "MORVEX_LOCAL_IPV4=127.0.0.1",
      "SHARESRV_HTTP_LISTEN_ADDR=127.0.0.1",
  };
}

bool Stack::StartService() {
  // The child inherits this environment; the service's working folder (for
  // the configuration client's backup file) is the stack's folder.
  for (const auto& kv : ServiceEnv()) {
    size_t eq = kv.find('=');
    ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
  std::string cwd(4096, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) cwd = "/";
  cwd.resize(std::strlen(cwd.c_str()));
  if (::chdir(dir_.c_str()) != 0) return Fail("cannot enter " + dir_);
  // The service closes its RPC server (waiting for requests in flight) and
  // its HTTP server (5 s deadline) on SIGTERM.
  bool ok = Spawn("service", {opts_.service_path}, 40s);
  if (::chdir(cwd.c_str()) != 0) return Fail("cannot return to " + cwd);
  if (!ok) return false;
  // Up when both ports answer; a service that ends meanwhile fails at once.
  const auto deadline = Clock::now() + opts_.start_limit;
  testkit::ChildProcess& proc = *children_.back().first.proc;
  bool up = false;
  while (!up && Clock::now() < deadline) {
    if (!proc.Running()) return Fail("service: ended during start-up\n" + Tail(LogOf("service")));
    up = testkit::WaitForPort(addrs_.http_port, 200ms) &&
         testkit::WaitForPort(addrs_.rpc_port, 200ms);
  }
  if (!up) {
    return Fail("service: not listening on 127.0.0.1:" + std::to_string(addrs_.http_port) +
                " and :" + std::to_string(addrs_.rpc_port) + "\n" + Tail(LogOf("service")));
  }
  return true;
}

bool Stack::Start() {
  stopped_ = false;
  dir_ = testkit::MakeTempDir("sharesrv-stack-");
  if (dir_.empty()) return Fail("cannot make a folder for the stack");
  secret_ = DemoSecret();
  const std::string& b = opts_.bin_dir;

  // The servers' processes, for the check that every one is gone.
  const std::vector<pid_t> before = ChildrenOf(::getpid());
  const bool db_ok = StartDatabase();
  for (pid_t p : ChildrenOf(::getpid())) {
    if (std::find(before.begin(), before.end(), p) == before.end()) pids_.push_back(p);
  }
  if (!db_ok) return false;

  if (!Spawn("kafka", {b + "/testing/stack/kafka-mock-host", "--topic", std::string(kTopic) + ":4"},
             5s)) {
    return false;
  }
  addrs_.kafka_bootstrap = WaitForLine(LogOf("kafka"), "kafka mock cluster bootstrap ", 20s);
  if (addrs_.kafka_bootstrap.empty())
    return Fail("kafka: no bootstrap address\n" + Tail(LogOf("kafka")));
  addrs_.kafka_topic = kTopic;

  addrs_.nacos_port = testkit::FreePort();
  if (!Spawn("nacos",
             {b + "/testing/nacos/nacos-standin", "--port", std::to_string(addrs_.nacos_port)},
             5s) ||
      !testkit::WaitForPort(addrs_.nacos_port, 20s)) {
    return Fail(error_.empty() ? "nacos: not listening\n" + Tail(LogOf("nacos")) : error_);
  }

  addrs_.prop_port = testkit::FreePort();
  if (!Spawn("prop", {b + "/testing/propsrv/propsrv", "--port", std::to_string(addrs_.prop_port)},
             5s) ||
      !testkit::WaitForPort(addrs_.prop_port, 20s)) {
    return Fail(error_.empty() ? "prop: not listening\n" + Tail(LogOf("prop")) : error_);
  }

  const std::string merchants = dir_ + "/merchants.jsonl";
  if (!WriteFile(merchants, DemoMerchantLine(secret_) + "\n"))
    return Fail("cannot write " + merchants);
  if (!Spawn("platform",
             {b + "/testing/platform/platform-standin", "--nacos",
              "127.0.0.1:" + std::to_string(addrs_.nacos_port), "--fixture", merchants},
             5s)) {
    return false;
  }
  for (const char* svc :
       {"mchsrv listening on ", "zarn listening on ", "quelt_relation listening on "}) {
    if (WaitForLine(LogOf("platform"), svc, 20s).empty()) {
      return Fail(std::string("platform: no line \"") + svc + "\"\n" + Tail(LogOf("platform")));
    }
  }

  addrs_.mysql_addr = mysql_.Addr();
  addrs_.mysql_user = mysql_.user();
  addrs_.mysql_password = mysql_.password();
  addrs_.mysql_db = "share";
  addrs_.redis_addr = redis_.Addr();
  addrs_.redis_password = redis_.password();
  addrs_.rpc_port = testkit::FreePort();
  addrs_.http_port = testkit::FreePort();
  addrs_.log_level = opts_.log_level;
  const std::string yaml = dir_ + "/server.yaml";
  if (!WriteFile(yaml, ServerYaml(addrs_))) return Fail("cannot write " + yaml);
  cc_port_ = testkit::FreePort();
  if (!Spawn("configcentre",
             {b + "/testing/configcentre/configcentre", "--port", std::to_string(cc_port_),
              "--namespace", "server.yaml=" + yaml},
             5s) ||
      !testkit::WaitForPort(cc_port_, 20s)) {
    return Fail(error_.empty() ? "configcentre: not listening\n" + Tail(LogOf("configcentre"))
                               : error_);
  }

  if (has_service()) return StartService();
  return true;
}

void Stack::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Newest first: the service leaves Nacos before the stand-ins go.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->first.proc->Stop(it->second);
  redis_.Stop();
  mysql_.Stop();
  if (!dir_.empty() && std::getenv("SHARESRV_STACK_KEEP") == nullptr) testkit::RemoveTree(dir_);
}

}  // namespace sharesrv::stack
