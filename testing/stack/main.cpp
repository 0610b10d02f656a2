// sharesrv-stack: the local stack of `make run` and `make smoke`.
//
//   sharesrv-stack [--service PATH] [--smoke] [--smoke-limit SECONDS] [--log-level LEVEL]
//                  [--env-file PATH] [--merchant-delay-ms N]
//
// Starts MariaDB, Redis, the stand-ins, the Kafka mock cluster host and the
// service (default <build>/cmd/sharesrv/sharesrv), everything on 127.0.0.1,
// and prints a signed curl example, the Swagger URL and a kcat command.
// Runs until SIGINT (Ctrl-C), SIGTERM, SIGHUP or SIGQUIT, or until a child
// ends, then stops every child with bounded waits.
//
// --smoke runs the checks of the CI smoke run instead of waiting, stops the
// stack, checks that no child is left and exits 0 only when all passed. The
// whole run is bounded by --smoke-limit (default 300 s): past it the process
// is killed, and its children with it.
//
// --env-file writes every child's address, password and process id and the
// demo merchant's secret as shell assignments (mode 0600) once the stack is
// up, for load drivers (bench/stack/run).
//
// When a child ends (MariaDB and Redis included), its exit status, the last
// lines of its log and the log's path are printed and the stack stops.
//
// --merchant-delay-ms runs the merchant stand-in as a process of its own that
// answers every call N ms late (benchmarks of a slow peer).
//
// SHARESRV_STACK_KEEP=1 keeps the stack's folder (logs, server.yaml).
//
// The stack's folders are under $TMPDIR (or /tmp): sharesrv-stack-* (logs,
// server.yaml), sharesrv-mysqld-* and sharesrv-redis-* (the servers' data).
// At start, those left by a stack or test that was killed are removed.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/harness/process.h"
#include "testing/stack/demo.h"
#include "testing/stack/smoke.h"
#include "testing/stack/stack.h"

namespace {

using sharesrv::stack::Stack;

int Usage() {
  std::fprintf(stderr,
               "usage: sharesrv-stack [--service PATH] [--smoke] [--smoke-limit SECONDS] "
               "[--log-level LEVEL] "
               "[--env-file PATH] [--merchant-delay-ms N]\n");
  return 2;
}

std::string SelfExe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

void PrintUsage(Stack& s) {
  using namespace sharesrv::stack;
  const auto& a = s.addrs();
  std::printf("\nlocal stack up (folder %s)\n", s.dir().c_str());
  std::printf("  mariadb     %s  database share, user %s\n", a.mysql_addr.c_str(),
              a.mysql_user.c_str());
  std::printf("  redis       %s\n", a.redis_addr.c_str());
  std::printf("  kafka mock  %s  topic %s\n", a.kafka_bootstrap.c_str(), a.kafka_topic.c_str());
  std::printf("  nacos       127.0.0.1:%d   prop 127.0.0.1:%d   config centre 127.0.0.1:%d\n",
              a.nacos_port, a.prop_port, s.configcentre_port());
  if (s.has_service()) {
    std::printf("  service     http 127.0.0.1:%d  rpc 127.0.0.1:%d  log %s\n", a.http_port,
                a.rpc_port, s.LogOf("service").c_str());
  }
  std::printf("\nsigned share request (answers status 0):\n  %s\n",
              SignedCurl(a.http_port, ShareRequest(), s.secret(), "demo-1").c_str());
  std::printf("limit:\n  %s\n",
              SignedCurl(a.http_port, LimitRequest(), s.secret(), "demo-2").c_str());
  std::printf("report (an ad watched):\n  %s\n",
              SignedCurl(a.http_port, ReportRequest(), s.secret(), "demo-3").c_str());
  std::printf("\nSwagger UI:  http://127.0.0.1:%d/swagger/index.html\n", a.http_port);
  std::printf("metrics:     curl -s http://127.0.0.1:%d/metric\n", a.http_port);
  std::printf("statistics:  %s\n", KcatCommand(a.kafka_bootstrap, a.kafka_topic).c_str());
  std::printf("\nCtrl-C stops everything.\n");
  std::fflush(stdout);
}

// Written to a temporary name and renamed, so a reader never sees half.
bool WriteEnvFile(Stack& s, const std::string& path) {
  using sharesrv::stack::ShellQuote;
  const auto vars = s.EnvVars();
  std::string text;
  for (const auto& [k, v] : vars) text += std::string(k) + "=" + ShellQuote(v) + "\n";
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  ::fchmod(fileno(f), 0600);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  sharesrv::stack::StackOptions opts;
  opts.bin_dir = sharesrv::stack::BuildDirOf(SelfExe());
  std::string service = opts.bin_dir + "/cmd/sharesrv/sharesrv";
  bool smoke = false;
  std::string env_file;
  long smoke_limit = 300;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
    } else if (i + 1 < argc && a == "--service") {
      service = argv[++i];
    } else if (i + 1 < argc && a == "--smoke-limit") {
      smoke_limit = std::atol(argv[++i]);
      if (smoke_limit <= 0) return Usage();
    } else if (i + 1 < argc && a == "--env-file") {
      env_file = argv[++i];
    } else if (i + 1 < argc && a == "--log-level") {
      opts.log_level = argv[++i];
    } else if (i + 1 < argc && a == "--merchant-delay-ms") {
      const long ms = std::atol(argv[++i]);
      if (ms <= 0 || ms > 600000) return Usage();
      opts.merchant_delay = std::chrono::milliseconds(ms);
    } else {
      return Usage();
    }
  }
  if (::access(service.c_str(), X_OK) == 0) {
    opts.service_path = service;
  } else if (smoke) {
    std::printf("smoke: FAIL the service binary %s is not built\n", service.c_str());
    return 1;
  } else {
    std::printf("note: %s is not built; starting the stack without the service\n", service.c_str());
  }
  // Past the bound the default action ends this process; the children die
  // with it (they are killed when their parent goes).
  if (smoke) ::alarm(static_cast<unsigned>(smoke_limit));

  // Stop signals are taken by sigtimedwait below; blocked before any thread
  // starts so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Folders of a stack or test server that was killed hold passwords and
  // the merchant's secret; only those whose owner has ended go.
  for (const std::string& gone : sharesrv::stack::RemoveAbandonedFolders()) {
    std::printf("removed %s, left by a process that was killed\n", gone.c_str());
  }

  int rc = 0;
  std::vector<pid_t> pids;
  std::string dir;
  bool kept = false;
  {
    Stack stack(opts);
    std::printf("starting the local stack ...\n");
    std::fflush(stdout);
    if (!stack.Start()) {
      std::printf("stack: %s\n", stack.error().c_str());
      pids = stack.Pids();
      rc = 1;
    } else if (smoke) {
      PrintUsage(stack);
      rc = sharesrv::stack::RunSmokeChecks(stack) ? 0 : 1;
      if (rc != 0 && stack.has_service()) {
        const std::string log = sharesrv::testkit::ReadFile(stack.LogOf("service"));
        const size_t keep = 20000;
        std::printf("--- service log (last %zu bytes) ---\n%s\n", keep,
                    log.substr(log.size() > keep ? log.size() - keep : 0).c_str());
      }
    } else {
      PrintUsage(stack);
      if (!env_file.empty() && !WriteEnvFile(stack, env_file)) {
        std::printf("stack: cannot write %s\n", env_file.c_str());
      }
      for (;;) {
        timespec wait{1, 0};
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig > 0) {
          std::printf("\nsignal %d: stopping the stack ...\n", sig);
          break;
        }
        if (std::string gone = stack.Exited(); !gone.empty()) {
          std::printf("\n%sstopping the stack ...\n", stack.EndReport(gone).c_str());
          rc = 1;
          break;
        }
      }
    }
    std::fflush(stdout);
    pids = stack.Pids();
    stack.Stop();
    dir = stack.dir();
    kept = ::access(dir.c_str(), F_OK) == 0;
  }
  std::string why;
  bool clean = sharesrv::stack::NoChildLeft(pids, &why);
  if (clean) {
    // Nothing else runs below this process either.
    auto left = sharesrv::stack::ChildrenOf(::getpid());
    if (!left.empty()) {
      clean = false;
      why = "child " + std::to_string(left.front()) + " still exists";
    }
  }
  if (smoke) {
    std::printf("smoke: %s every child process is gone%s%s\n", clean ? "ok  " : "FAIL",
                clean ? "" : ": ", why.c_str());
    if (!clean) rc = 1;
    std::printf("smoke: %s\n", rc == 0 ? "passed" : "FAILED");
  } else {
    std::printf("stopped%s%s\n", clean ? "" : "; left: ", why.c_str());
    if (kept) std::printf("logs kept in %s\n", dir.c_str());
  }
  return rc;
}
