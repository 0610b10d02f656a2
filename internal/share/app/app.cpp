// Start-up, the main routine, RunRPC, waitStop and Stop.

#include "internal/share/app/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "config/config.h"
#include "docs/srv/docs/docs.h"
#include "internal/event/channels.h"
#include "internal/event/watch.h"
#include "internal/funcaward/funcaward.h"
#include "internal/merchant/merchant.h"
#include "internal/prometheus/prometheus.h"
#include "internal/prometheus/rpc_filter.h"
#include "internal/share/app/cpu_quota.h"
#include "internal/share/app/doc_host.h"
#include "internal/share/clients/clients.h"
#include "internal/share/proplink/prop_link.h"
#include "internal/utils/ip.h"
#include "libs/db/queue.h"
#include "libs/utils/rand.h"
#include "morvex/errors.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/pbwire/wire.h"
#include "pkg/task/outside.h"
#include "pkg/task/task.h"
#include "pkg/web/server.h"

namespace sharesrv::share {
namespace {

std::chrono::milliseconds StopWaitFromEnv() {
  const char* v = std::getenv(kStopWaitEnv);
  if (v == nullptr || *v == '\0') return std::chrono::seconds(5);
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return std::chrono::seconds(5);
  return std::chrono::milliseconds(ms);
}

// The names RegisterRPC registers: the metrics count every other name as one.
std::vector<std::string> RPCMethodNames() {
  return {"DeleteFuncAwards", "Fission",     "FuncAwards", "FuncAwardsInfo",  "GetLimit",
          "Report",           "ShareAwards", "ShareData",  "UpdateFuncAwards"};
}

// The sections start-up cannot go on without: the first one missing.
const char* MissingSection() {
  return config::MissingSection(config::Current().get());
}

// Ends start-up: the message on standard error and in the log.
[[noreturn]] void Abort(int status, const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  log::Error(msg);
  Exit(status);
}

}  // namespace

void Exit(int status) {
  log::Sync();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

Process::Process(BuildInfo build, std::chrono::milliseconds stop_wait)
    : build_(std::move(build)),
      stop_wait_(stop_wait),
      http_(OperationsOf(service_), DefaultMchLookup()) {}

errors::Error Process::RunRPC() {
  morvex::ServerOption opt;
  opt.CloseWait = stop_wait_;  // a stuck request must not hold the stop
  opt.Runtime = runtime_;
  auto [made, err] = morvex::NewServer(config::GetName(), opt);
  if (err) return err;
  std::shared_ptr<morvex::Server> srv(std::move(made));
  srv->AddFilter(std::make_shared<PrometheusFilter>(RPCMethodNames()));
  if (auto rerr = RegisterRPC(*srv, service_)) return rerr;
  // Published for Stop only once set up: a stop signal during start-up
  // closes the server on a thread of its own, which reads the filters and
  // methods. A stop before this point ends the process without it.
  morvexServer_.store(srv);
  return srv->Serve("tcp", ":" + std::to_string(config::GetRPCPort()));
}

errors::Error Process::Stop(std::chrono::milliseconds bound) {
  // One deadline for the whole stop: the RPC server drains on a thread of
  // its own while the HTTP server drains here, so neither waits behind the
  // other. The RPC server's own wait (CloseWait) has the same length.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto rpc_closed = std::make_shared<std::promise<void>>();
  auto rpc_done = rpc_closed->get_future();
  if (auto rpc = morvexServer_.load()) {
    std::thread([rpc, rpc_closed] {
      (void)rpc->Close();
      rpc_closed->set_value();
    }).detach();
  } else {
    rpc_closed->set_value();
  }
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max(d, std::chrono::milliseconds(0));
  };
  errors::Error err = http_.Shutdown(left());
  // Past the deadline the RPC close is left to end on its own thread: the
  // process is ending.
  rpc_done.wait_until(deadline);
  StopClients();
  return err;
}

void Process::waitStop(StopSignals& signals) {
  signals.Arm();
  int signo = signals.Wait();
  log::Infof("receive signal:{} , server stopping ...", signo);
  if (auto err = Stop(stop_wait_)) {
    log::Errorf("server stop failed: {}", err.Text());
  } else {
    log::Info("server exited");
  }
  log::Sync();  // also after a failed stop: its entry must reach the file
}

void Process::Main(StopSignals& signals, int workers, task::Runtime* runtime) {
  runtime_ = runtime;
  log::Info("current use GOMAXPROCS" + std::to_string(workers));
  log::Infow("", "Version", build_.Version, "BuildTime", build_.BuildTime);

  auto my = config::GetMysql();
  int max_idle = static_cast<int>(my->MaxIdle), max_open = static_cast<int>(my->MaxOpen);
  if (auto err = db::Init(my->Addr, my->UserName, my->Password, db::DB(my->Db),
                          db::MaxIdle(max_idle), db::MaxCons(max_open), db::ParseTime())) {
    log::Errorf("init mysql failed: {}", err.Text());
    Exit(1);  // nothing serves without the rule tables
  }

  event::WatchEvent();
  std::optional<PropServerSettings> prop;
  if (auto ps = config::GetPropServer()) {
    prop = PropServerSettings{ps->Addr, static_cast<int>(ps->Port), static_cast<int>(ps->TimeOut)};
  }
  ConnPropSrv(prop);
  funcaward::InitAwards();

  std::string runmode = config::RunMode();
  int64_t http_port = config::HTTPPort();
  if (runmode == "debug") {
    // The document's "Try it out" calls go where the server listens.
    const char* listen = std::getenv(web::kListenAddrEnv);
    docs::SwaggerInfo.Host = DocumentHost(listen ? listen : "", utils::GetInternalIP(), http_port);
    docs::SwaggerInfo.Version = build_.Version;
  }
  prometheus::Init("morvex", config::GetName(), runmode, utils::GetInternalIP());

  if (config::GetRPCPort() != 0) {
    std::thread([this] {
      task::OutsideThread outside("rpc server");
      auto err = RunRPC();
      if (err && !errors::Is(err, morvex::ErrShutdown)) {
        log::Errorf("server run rpc failed: {}", err.Text());
        Exit(1);
      }
    }).detach();
  }
  if (http_port != 0) {
    std::thread([this, runmode, http_port] {
      task::OutsideThread outside("http server");
      web::ServerOptions opts;
      opts.runtime = runtime_;
      auto err = http_.RunHttp(static_cast<int>(http_port), runmode, opts);
      if (errors::Is(err, ErrUnknownRunMode)) Abort(2, "panic: " + err.Text());
      if (err && !errors::Is(err, web::ErrServerClosed)) {
        log::Errorf("server run http failed: {}", err.Text());
        Exit(1);
      }
    }).detach();
  }

  log::Infof("server[{}] serving on port:{}", runmode, http_port);
  waitStop(signals);
  db::Close();
  Exit(0);
}

void Main(const BuildInfo& build) {
  // Before any thread exists, so that every thread inherits the mask.
  static StopSignals signals;
  signals.Block();

  // As config::MustInit, but ending without static destructors: the
  // configuration client's threads are running by now.
  if (auto err = config::Init()) {
    std::string text = err.Text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    Exit(1);
  }
  if (const char* missing = MissingSection()) {
    Abort(1, fmt::format("configuration has no {} section", missing));
  }
  docs::Register();
  libs::utils::SeedFromClock();
  libs::db::Start();
  pbwire::InstallLogHandler();

  if (auto err = event::DialStore(*config::GetRedis())) {
    log::Fatalw("dial change-event store failed", "error", err.Text());
    Exit(1);
  }
  auto keys = config::GetKeys();
  event::ConfigureChannels(keys.FuncEvent, keys.LimitEvent);

  WorkerCount workers = SizeWorkers();
  std::fprintf(stderr, "sharesrv: %d worker threads (%s)\n", workers.n, workers.why.c_str());
  // One runtime runs both servers' sockets and requests and the outbound
  // RPC client's connections: one thread per CPU the quota allows, unless
  // SHARESRV_TASK_THREADS says. It lives until the process ends (_exit).
  const char* env = std::getenv(task::kThreadsEnv);
  size_t threads = env != nullptr && *env != '\0' ? 0 : static_cast<size_t>(workers.n);
  static auto* runtime = new task::Runtime(task::RuntimeOptions{.threads = threads});

  merchant::Init(runtime);

  if (auto err = InitClients({.runtime = runtime})) Abort(2, err.Text());
  if (auto err = InitRegistry()) Abort(2, err.Text());

  static Process* process = new Process(build, StopWaitFromEnv());  // lives until _exit
  process->Main(signals, workers.n, runtime);
}

}  // namespace sharesrv::share
