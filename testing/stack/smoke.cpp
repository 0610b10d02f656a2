/*
 * Runs the smoke checks against a started stack and looks for processes and sockets it should not
 * have. RunSmokeChecks sends signed requests with curl, then looks for their traces in the
 * platform log, the Kafka topic and the metrics page, so the requests have to come first. Shell
 * commands go through RunCommand, and results go through Check, which prints one line and hands
 * the verdict back to be combined. ListenersOffLoopback, ChildrenOf and NoChildLeft read the
 * kernel's process and socket tables instead; NoChildLeft is meant for after the stack has
 * stopped, with process ids collected before.
 */
#include "testing/stack/smoke.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/json/value.h"
#include "testing/stack/demo.h"

namespace sharesrv::stack {
namespace {

using namespace std::chrono_literals;

// Returns `ok` unchanged, so a caller can print and return a verdict in one statement. The flush
// keeps finished lines visible even if the run's time limit kills the process in the middle of a
// later check.
bool Check(bool ok, const std::string& what, const std::string& detail = "") {
  std::printf("smoke: %s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ",
              detail.c_str());
  std::fflush(stdout);
  return ok;
}

// The number at `key` of a JSON object; false when absent or not a number.
bool IntAt(const json::Value& obj, std::string_view key, int64_t& out) {
  if (obj.kind != json::Value::Kind::kObject) return false;
  for (const auto& m : obj.members) {
    if (m.key == key)
      return m.value.kind == json::Value::Kind::kNumber && json::LiteralToInt64(m.value.text, out);
  }
  return false;
}

// The result points into `obj` and is valid only while that value lives unchanged. Null means the
// key is absent or `obj` is not an object, so callers test it before going deeper.
const json::Value* At(const json::Value& obj, std::string_view key) {
  if (obj.kind != json::Value::Kind::kObject) return nullptr;
  for (const auto& m : obj.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Sends one signed request with curl, as printed for users; the envelope
// when it answers status 0.
bool SignedOK(Stack& stack, const std::string& what, const DemoRequest& req,
              json::Value* envelope) {
  const std::string cmd = SignedCurl(stack.addrs().http_port, req, stack.secret(), "smoke-" + what);
  int status = 0;
  const std::string out = RunCommand(cmd, &status);
  if (status != 0) return Check(false, what, "curl exit status " + std::to_string(status));
  auto [v, err] = json::Parse(out);
  int64_t code = -1;
  // `*envelope` is written only on success; after a failure it still holds the previous request's
  // answer and must not be read.
  if (err || !IntAt(v, "status", code) || code != 0)
    return Check(false, what + " answers status 0", out);
  *envelope = std::move(v);
  return Check(true, what + " answers status 0", out.substr(0, 300));
}

bool ZarnSawRow(Stack& stack) {
  // InsertSLS is sent without waiting for its reply: give it a moment.
  std::string line = WaitForLine(stack.LogOf("platform"), "zarn.InsertSLS ", 10s);
  return Check(!line.empty() && line.find(kDemoOpenID) != std::string::npos,
               "zarn stand-in received the statistics row", line.substr(0, 300));
}

bool KcatSawRow(Stack& stack) {
  // The command the stack prints, which must return by itself.
  const std::string cmd =
      "timeout 30 " + KcatCommand(stack.addrs().kafka_bootstrap, stack.addrs().kafka_topic) + " -q";
  // When `timeout` has to end kcat, the status is not 0 and the loop accepts no row, even a
  // matching one: the printed command must end by itself.
  int status = 0;
  const std::string out = RunCommand(cmd, &status);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto [v, err] = json::Parse(line);
    const json::Value* user = err ? nullptr : At(v, "userid");
    const json::Value* action = err ? nullptr : At(v, "action");
    if (status == 0 && user && action && user->text == kDemoOpenID && action->text == "getdata") {
      return Check(true, "kcat read the statistics row", line.substr(0, 300));
    }
  }
  return Check(false, "kcat read the statistics row",
               "status " + std::to_string(status) + ": " + out.substr(0, 300));
}

bool MetricsPass(Stack& stack) {
  const std::string file = stack.dir() + "/metric.txt";
  int status = 0;
  RunCommand("curl -sS --max-time 5 -o " + file +
                 " http://127.0.0.1:" + std::to_string(stack.addrs().http_port) + "/metric",
             &status);
  if (status != 0)
    return Check(false, "metrics scrape", "curl exit status " + std::to_string(status));
  std::string text;
  {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // Needs the report request to have been sent before; RunSmokeChecks keeps that order.
  if (text.find("/share/v2/report") == std::string::npos) {
    return Check(false, "metrics count the report", text.substr(0, 300));
  }
  // RunCommand captures standard output only, so 2>&1 is what brings promtool's complaints into
  // the detail.
  const std::string lint =
      RunCommand("timeout 20 promtool check metrics < " + file + " 2>&1", &status);
  return Check(status == 0, "promtool check metrics", lint.substr(0, 500));
}

// The socket inodes a process holds.
std::vector<std::string> SocketInodes(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process that has ended or may not be inspected yields an empty list, not an error.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char target[128];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    // "socket:[48213]" has 15 characters less one, 14: skipping the 8 of the prefix and dropping
    // the bracket, 14 - 9 = 5, leaves "48213".
    if (t.rfind("socket:[", 0) == 0) out.push_back(t.substr(8, t.size() - 9));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<std::string> ListenersOffLoopback(const std::vector<pid_t>& pids) {
  std::vector<std::string> inodes;
  for (pid_t p : pids) {
    auto more = SocketInodes(p);
    inodes.insert(inodes.end(), more.begin(), more.end());
  }
  std::vector<std::string> off;
  // /proc/net/tcp{,6}: "sl local rem st ... inode"; state 0A is LISTEN.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      const std::string host = local.substr(0, local.find(':'));
      // 127.0.0.1 and ::1 as the kernel writes them.
      if (host != "0100007F" && host != "00000000000000000000000001000000") off.push_back(local);
    }
  }
  return off;
}

// Runs `cmd` in a shell and returns its standard output. `*status` follows the shell's convention:
// exit code 7 gives 7, death by signal 9 gives 128 + 9 = 137; -1 means the command could not be
// started or waited for.
std::string RunCommand(const std::string& cmd, int* status) {
  *status = -1;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  *status = rc == -1 ? -1 : (WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc));
  return out;
}

// The API document's "Try it out" goes where the service listens: its host
// is the stack's listen address, not the machine's internal one.
bool DocumentNamesTheListenAddress(Stack& stack) {
  const std::string want = "127.0.0.1:" + std::to_string(stack.addrs().http_port);
  int status = 0;
  const std::string out =
      RunCommand("curl -sS --max-time 5 http://" + want + "/swagger/doc.json", &status);
  auto [v, err] = json::Parse(out);
  const json::Value* host = err ? nullptr : At(v, "host");
  return Check(status == 0 && host && host->text == want, "API document host is " + want,
               host ? host->text : out.substr(0, 300));
}

bool RunSmokeChecks(Stack& stack) {
  // `&=` does not short-circuit, so later checks still run and print after a failure.
  bool ok = true;
  json::Value env;
  ok &= SignedOK(stack, "limit", LimitRequest(), &env);
  if (SignedOK(stack, "share", ShareRequest(), &env)) {
    const json::Value* data = At(env, "data");
    const json::Value* type = data ? At(*data, "type") : nullptr;
    ok &= Check(type && type->text == "share", "share offers a share");
  } else {
    ok = false;
  }
  if (SignedOK(stack, "report", ReportRequest(), &env)) {
    const json::Value* data = At(env, "data");
    int64_t ads = 0;
    ok &=
        Check(data && IntAt(*data, "ad_limit", ads) && ads >= 1, "report counted (ads today >= 1)");
  } else {
    ok = false;
  }
  ok &= ZarnSawRow(stack);
  ok &= KcatSawRow(stack);
  ok &= MetricsPass(stack);
  ok &= DocumentNamesTheListenAddress(stack);
  const auto off = ListenersOffLoopback(stack.Pids());
  std::string listed;
  for (const auto& a : off) listed += a + " ";
  ok &= Check(off.empty(), "every process listens on loopback only", listed);
  return ok;
}

// Lists direct children only, including ended ones not yet waited for, since /proc keeps those. An
// unreadable /proc gives an empty list.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  const std::string want = std::to_string(parent);
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: the name may hold blanks, so read after ')'.
    size_t close = stat.rfind(')');
    // The entry is empty when the process ended between the listing and the read.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == want) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

// Signal 0 delivers nothing and only tests existence; any error but ESRCH, such as a missing
// permission, counts as still there. The ids must be positive, because kill reads 0 as the
// caller's own group. `*why` is set only when the result is false.
bool NoChildLeft(const std::vector<pid_t>& pids, std::string* why) {
  for (pid_t p : pids) {
    // Zombies count too: every child must have been waited for.
    if (::kill(p, 0) == 0 || errno != ESRCH) {
      *why = "process " + std::to_string(p) + " still exists";
      return false;
    }
    // A negative id addresses the process group led by `p`, which finds grandchildren that
    // outlived their parent in that group.
    if (::kill(-p, 0) == 0 || errno != ESRCH) {
      *why = "process group " + std::to_string(p) + " still exists";
      return false;
    }
  }
  return true;
}

}  // namespace sharesrv::stack
