#pragma once
// The life of the share service process: start-up in a fixed order, the
// RPC and HTTP servers on their own threads, and the stop on the first
// SIGTERM, SIGINT, SIGQUIT or SIGHUP.
//
//   int main() { share::Main({SHARESRV_VERSION, SHARESRV_BUILD_TIME}); }   // never returns
//
// Exit statuses: 0 after a stop (also when the HTTP shutdown missed its
// deadline); 1 for a configuration that cannot be fetched or decoded or
// lacks a required section (mysql, redis, award_redis, nacos, log), a
// change-event store that cannot be dialled, MySQL that cannot be opened, or
// a server that ends with an error; 2 for the service clients or the Nacos
// registry failing at start, or an unknown run mode. The log is flushed on
// every way out, and the process ends without running static destructors
// while server threads still run.
//
// SHARESRV_STOP_WAIT_MS (default 5000) bounds the whole stop: the RPC
// server's wait for its requests in flight and the HTTP shutdown run side by
// side within one deadline of that length, taken once at the signal.

#include <chrono>
#include <memory>
#include <string>

#include "internal/share/app/signals.h"
#include "internal/share/gateway/run_http.h"
#include "internal/share/server.h"
#include "libs/errors/error.h"
#include "morvex/server.h"
#include "pkg/sync/shared_slot.h"
#include "pkg/task/task.h"

namespace sharesrv::share {

struct BuildInfo {
  std::string Version = "0.0.1";
  std::string BuildTime;
};

inline constexpr char kStopWaitEnv[] = "SHARESRV_STOP_WAIT_MS";

class Process {
 public:
  Process(BuildInfo build, std::chrono::milliseconds stop_wait);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The main routine after package start-up; ends the process.
  [[noreturn]] void Main(StopSignals& signals, int workers, task::Runtime* runtime);

  // Creates the RPC server, registers the operations behind
  // PrometheusFilter and serves on ":" rpc_port until Close.
  errors::Error RunRPC();
  // Closes the RPC server (when made) and the HTTP server side by side, then
  // the share Redis client; all of it within `bound`, measured once. The
  // HTTP shutdown's result.
  errors::Error Stop(std::chrono::milliseconds bound);
  // Waits for the first stop signal and stops.
  void waitStop(StopSignals& signals);

 private:
  BuildInfo build_;
  std::chrono::milliseconds stop_wait_;
  // Runs both servers' sockets and requests; made at start-up before
  // either server and never destroyed (the process ends with _exit).
  task::Runtime* runtime_ = nullptr;
  Server service_;
  HttpGateway http_;
  sync::SharedSlot<morvex::Server> morvexServer_;
};

// Package start-up and the main routine; never returns.
[[noreturn]] void Main(const BuildInfo& build);

// Flushes the log and ends the process at once with `status`.
[[noreturn]] void Exit(int status);

}  // namespace sharesrv::share
