#include "testing/stack/stack.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "testing/stack/demo.h"
#include "testing/stack/smoke.h"

namespace sharesrv::stack {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTopic = "share_statistics";
constexpr const char* kMariadb = "mariadb";
constexpr const char* kRedis = "redis";

// The stream is closed before its state is read, so a write that fails only at the final flush is
// reported too. Mode 0600 keeps the files to their owner, since they carry the merchant secret and
// the server passwords.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out) && ::chmod(path.c_str(), 0600) == 0;
}

// Cuts by bytes, not lines, so the result may begin in the middle of a line: of a 5000-byte file
// the default gives bytes 3000 to 4999.
std::string Tail(const std::string& file, size_t bytes = 2000) {
  std::string all = testkit::ReadFile(file);
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

bool Executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Polls by reading the whole file again every 50 ms and takes the first line that matches. A
// matching line with nothing after the prefix gives the same empty string as a timeout.
std::string WaitForLine(const std::string& file, const std::string& prefix,
                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::istringstream lines(testkit::ReadFile(file));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    // Checked after the read, so the file is looked at once even with a limit of zero.
    if (Clock::now() >= deadline) return "";
    std::this_thread::sleep_for(50ms);
  }
}

// Walks back over n newlines and returns what follows the last one found. For "a\nb\nc\n" and n =
// 2, end is 5, the newlines found are at 3 and then 1, and the text from 2 on is "b\nc\n".
std::string LastLines(const std::string& text, size_t n) {
  size_t end = text.size();
  // A final newline closes the last line; counted as a separator, it would use up one of the n
  // lines.
  if (end > 0 && text[end - 1] == '\n') --end;
  size_t start = end;
  for (size_t k = 0; k < n; ++k) {
    // At start 0 there is nothing to the left, and start - 1 would wrap round to the largest
    // size_t and search the whole text again.
    const size_t nl = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (nl == std::string::npos) return n == 0 ? "" : text;
    start = nl;
  }
  return n == 0 ? "" : text.substr(start + 1);
}

std::string BuildDirOf(const std::string& self_exe) {
  // <build>/testing/stack/<binary>
  std::string dir = self_exe;
  for (int i = 0; i < 3; ++i) {
    size_t slash = dir.rfind('/');
    // Fewer than three slashes means a relative path such as "testing/stack/x", which was started
    // from the build folder itself.
    if (slash == std::string::npos) return ".";
    dir.resize(slash);
  }
  // For "/testing/stack/x" the three cuts leave an empty string, which stands for the root folder.
  return dir.empty() ? "/" : dir;
}

Stack::Stack(StackOptions opts) : opts_(std::move(opts)) {}

// Returns false so that a caller can record the reason and leave in one statement. A later call
// replaces the earlier text.
bool Stack::Fail(const std::string& what) {
  error_ = what;
  return false;
}

// A child enters children_ only after it has started, together with the grace period that Stop
// will give it. argv must not be empty, as its first element is the program.
bool Stack::Spawn(const std::string& name, std::vector<std::string> argv,
                  std::chrono::milliseconds grace) {
  if (!Executable(argv[0])) return Fail(name + ": " + argv[0] + " is not built");
  StackChild child{name, dir_ + "/" + name + ".log", std::make_unique<testkit::ChildProcess>()};
  if (!child.proc->Start(argv, child.log)) return Fail(name + ": cannot start " + argv[0]);
  // Copied now because pids_ has to name the process after it has ended, when its ChildProcess no
  // longer gives the pid.
  pids_.push_back(child.proc->pid());
  children_.emplace_back(std::move(child), grace);
  return true;
}

std::string Stack::LogOf(const std::string& name) const {
  if (name == kMariadb) return mysql_.log();
  if (name == kRedis) return redis_.log();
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

// redis_ gives its process by reference, so ok() decides whether there is one; mysql_ gives a
// pointer, which is passed on as it is.
testkit::ChildProcess* Stack::ProcessOf(const std::string& name) {
  if (name == kMariadb) return mysql_.process();
  if (name == kRedis) return redis_.ok() ? &redis_.process() : nullptr;
  for (auto& [c, grace] : children_) {
    if (c.name == name) return c.proc.get();
  }
  return nullptr;
}

std::vector<ChildInfo> Stack::Children() {
  std::vector<ChildInfo> out;
  auto add = [&](const std::string& name) {
    testkit::ChildProcess* proc = ProcessOf(name);
    // Children that were not started are left out, so after a Start that failed halfway the list
    // holds just what came up.
    if (proc) out.push_back({name, proc->pid(), LogOf(name)});
  };
  add(kMariadb);
  add(kRedis);
  for (const auto& [c, grace] : children_) add(c.name);
  return out;
}

std::string Stack::Exited() {
  if (stopped_) return "";  // Stop ended them on purpose
  for (const auto& c : Children()) {
    // No null check is needed: Children lists a name only if ProcessOf found its process. If
    // several have ended, the earliest in start order is named.
    if (!ProcessOf(c.name)->Running()) return c.name;
  }
  return "";
}

// Has to run before Stop to have its effect, because Stop reads keep_dir_ when it decides about
// the folder.
std::string Stack::EndReport(const std::string& name, size_t lines) {
  testkit::ChildProcess* proc = ProcessOf(name);
  const std::string how =
      proc ? testkit::DescribeWaitStatus(proc->wait_status()) : "status unknown";
  // The log outlives the stop: the stack's folder is kept, and a server's
  // log, which lives in the server's own folder, is copied into it.
  keep_dir_ = true;
  std::string log = LogOf(name);
  if (log.rfind(dir_ + "/", 0) != 0) {
    const std::string copy = dir_ + "/" + name + ".log";
    // With an error code the copy does not throw; if it fails, the report names the log at its
    // original path.
    std::error_code ec;
    std::filesystem::copy_file(log, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) log = copy;
  }
  // From at most the last 64 KiB of the file: a line longer than that is
  // cut at its start.
  std::string out = name + " ended (" + how + "); the last lines of its log " + log + ":\n" +
                    LastLines(Tail(log, 64 * 1024), lines);
  if (out.back() != '\n') out += '\n';
  return out;
}

// Meaningful once Start has succeeded, since the ports and addresses are filled in along the way;
// cc_port_ is the last of them.
std::vector<std::pair<std::string, std::string>> Stack::EnvVars() {
  const auto& a = addrs_;
  const std::string lo = "127.0.0.1:";
  std::vector<std::pair<std::string, std::string>> vars = {
      {"HTTP_PORT", std::to_string(a.http_port)},
      {"RPC_PORT", std::to_string(a.rpc_port)},
      {"MCH_ID", kDemoMch},
      {"SECRET", secret_},
      {"MYSQL_ADDR", a.mysql_addr},
      {"MYSQL_USER", a.mysql_user},
      {"MYSQL_PASSWORD", a.mysql_password},
      {"MYSQL_DB", a.mysql_db},
      {"REDIS_ADDR", a.redis_addr},
      {"REDIS_PASSWORD", a.redis_password},
      {"KAFKA_BOOTSTRAP", a.kafka_bootstrap},
      {"KAFKA_TOPIC", a.kafka_topic},
      {"NACOS_ADDR", lo + std::to_string(a.nacos_port)},
      {"PROP_ADDR", lo + std::to_string(a.prop_port)},
      {"CONFIGCENTRE_ADDR", lo + std::to_string(cc_port_)},
      {"MCHSRV_ADDR", mchsrv_addr_},
      {"ZARN_ADDR", zarn_addr_},
      {"RELATION_ADDR", relation_addr_},
      {"STACK_DIR", dir_},
  };
  // <NAME>_PID of every child; SERVICE_PID is -1 without the service.
  const std::pair<const char*, const char*> pid_vars[] = {
      {kMariadb, "MYSQL_PID"},      {kRedis, "REDIS_PID"},
      {"kafka", "KAFKA_PID"},       {"nacos", "NACOS_PID"},
      {"prop", "PROP_PID"},         {"platform", "PLATFORM_PID"},
      {"merchant", "MERCHANT_PID"}, {"configcentre", "CONFIGCENTRE_PID"},
      {"service", "SERVICE_PID"},
  };
  for (const auto& [name, var] : pid_vars) {
    testkit::ChildProcess* proc = ProcessOf(name);
    // MERCHANT_PID is also -1 when the merchant is served from the platform process.
    vars.emplace_back(var, std::to_string(proc ? proc->pid() : -1));
  }
  return vars;
}

bool Stack::StartDatabase() {
  if (!mysql_.Start()) return Fail("mariadbd: " + mysql_.error());
  // The schema comes before the fixture, whose rows need its tables. Both calls give an empty
  // string on success.
  if (auto err = mysql_.CreateSchemaDatabase("share"); !err.empty()) return Fail("schema: " + err);
  if (auto err = mysql_.RootExec(DemoFixtureSQL(), "share"); !err.empty())
    return Fail("demo fixture: " + err);
  if (!redis_.Start()) return Fail("redis-server: " + redis_.error());
  return true;
}

// Reads cc_port_, so it must be called after Start has chosen that port.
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

// The environment and the working folder belong to the whole process: the variables stay set after
// the return, while the folder is put back.
bool Stack::StartService() {
  // The child inherits this environment; the service's working folder (for
  // the configuration client's backup file) is the stack's folder.
  for (const auto& kv : ServiceEnv()) {
    size_t eq = kv.find('=');
    ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
  std::string cwd(4096, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) cwd = "/";
  // getcwd fills only the front of the 4096-byte buffer, so the string is cut at the terminating
  // NUL.
  cwd.resize(std::strlen(cwd.c_str()));
  // Spawn checks the binary after this change of folder, so a relative service_path would be
  // looked up inside dir_; callers need to give an absolute one.
  if (::chdir(dir_.c_str()) != 0) return Fail("cannot enter " + dir_);
  // The service closes its RPC server (waiting for requests in flight) and
  // its HTTP server (5 s deadline) on SIGTERM.
  bool ok = Spawn("service", {opts_.service_path}, 40s);
  // Comes before the check of ok, so the caller's folder is restored even when the service could
  // not be started.
  if (::chdir(cwd.c_str()) != 0) return Fail("cannot return to " + cwd);
  if (!ok) return false;
  // Up when both ports answer; a service that ends meanwhile fails at once.
  const auto deadline = Clock::now() + opts_.start_limit;
  // The service is the last element because Spawn has just appended it. The reference holds as
  // long as nothing is added to children_ during the wait.
  testkit::ChildProcess& proc = *children_.back().first.proc;
  bool up = false;
  while (!up && Clock::now() < deadline) {
    if (!proc.Running()) return Fail("service: ended during start-up\n" + Tail(LogOf("service")));
    // The short waits bring the loop back to the Running check quickly. The RPC port is tried only
    // once the HTTP port has answered.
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
  // Cleared before anything is started, as Stop returns at once while it is set and would leave
  // the children of a failed Start running.
  stopped_ = false;
  dir_ = owned_dir_.Make("sharesrv-stack-");
  if (dir_.empty()) return Fail("cannot make a folder for the stack");
  secret_ = DemoSecret();
  const std::string& b = opts_.bin_dir;

  // The servers' processes, for the check that every one is gone.
  const std::vector<pid_t> before = ChildrenOf(::getpid());
  // The result is held until the new children are recorded, so a server that started before the
  // failure still gets into pids_.
  const bool db_ok = StartDatabase();
  for (pid_t p : ChildrenOf(::getpid())) {
    // Leaves out children the caller already had: with 10 before and 10, 11 and 12 after, only 11
    // and 12 are added.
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
    // Spawn sets error_ itself; if it is still empty, the process started but its port did not
    // answer in time.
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
  std::vector<std::string> platform = {b + "/testing/platform/platform-standin", "--nacos",
                                       "127.0.0.1:" + std::to_string(addrs_.nacos_port),
                                       "--fixture", merchants};
  const bool slow_merchant = opts_.merchant_delay.count() > 0;
  // Names the child whose log will hold the mchsrv line.
  const char* merchant_child = slow_merchant ? "merchant" : "platform";
  if (slow_merchant) {
    // Copied before either list gets its "--services", so both processes share the Nacos address
    // and the merchant fixture.
    std::vector<std::string> merchant = platform;
    merchant.insert(merchant.end(), {"--services", "merchant", "--delay-ms",
                                     std::to_string(opts_.merchant_delay.count())});
    if (!Spawn(merchant_child, merchant, 5s)) return false;
    platform.insert(platform.end(), {"--services", "zarn,relation"});
  }
  if (!Spawn("platform", platform, 5s)) return false;
  const std::tuple<const char*, const char*, std::string*> platform_services[] = {
      {merchant_child, "mchsrv listening on ", &mchsrv_addr_},
      {"platform", "zarn listening on ", &zarn_addr_},
      {"platform", "quelt_relation listening on ", &relation_addr_},
  };
  for (const auto& [child, svc, addr] : platform_services) {
    *addr = WaitForLine(LogOf(child), svc, 20s);
    if (addr->empty()) {
      return Fail(std::string(child) + ": no line \"" + svc + "\"\n" + Tail(LogOf(child)));
    }
  }

  addrs_.mysql_addr = mysql_.Addr();
  addrs_.mysql_user = mysql_.user();
  addrs_.mysql_password = mysql_.password();
  addrs_.mysql_db = "share";
  addrs_.redis_addr = redis_.Addr();
  addrs_.redis_password = redis_.password();
  // Both ports are chosen even without a service, because server.yaml is written from addrs_ next.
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

std::vector<std::string> RemoveAbandonedFolders() {
  std::vector<std::string> removed;
  // The first prefix must stay the same as the one Start gives to owned_dir_.Make, or abandoned
  // stack folders would not be found.
  for (const char* prefix : {"sharesrv-stack-", "sharesrv-mysqld-", "sharesrv-redis-"}) {
    for (std::string& dir : testkit::RemoveAbandonedTempDirs(prefix)) {
      removed.push_back(std::move(dir));
    }
  }
  return removed;
}

void Stack::Stop() {
  if (stopped_) return;
  // Set before the work, so the destructor does nothing after an explicit Stop and Exited no
  // longer reports children ended here.
  stopped_ = true;
  // Newest first: the service leaves Nacos before the stand-ins go.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->first.proc->Stop(it->second);
  // The servers go after the children that may still use them while closing, in the reverse of
  // their start order.
  redis_.Stop();
  mysql_.Stop();
  // The variable counts as set with any value, even an empty one.
  if (!dir_.empty() && !keep_dir_ && std::getenv("SHARESRV_STACK_KEEP") == nullptr) {
    owned_dir_.Remove();
  } else {
    owned_dir_.Keep();
  }
}

}  // namespace sharesrv::stack
