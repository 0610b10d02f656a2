#pragma once
// The local stack: throw-away MariaDB and Redis servers with the schema and
// the demo merchant, the stand-ins (configuration centre serving a debug-mode
// server.yaml, Nacos, prop service, merchant/zarn/relation), the Kafka mock
// cluster host and, when its binary is given, the service itself. Every
// process listens on 127.0.0.1 only and runs in its own process group;
// Stop (or the destructor) ends them in reverse order with bounded waits.
//
//   Stack stack(opts);
//   if (!stack.Start()) { ... stack.error() ... }
//   ... stack.addrs().http_port ...
//   stack.Stop();

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/harness/owned_dir.h"
#include "testing/harness/process.h"
#include "testing/mysqld/mysqld.h"
#include "testing/redisd/redisd.h"
#include "testing/stack/server_yaml.h"

namespace sharesrv::stack {

struct StackOptions {
  std::string bin_dir;       // the build folder holding testing/... and cmd/...
  std::string service_path;  // the service binary; empty: run without it
  std::string log_level = "info";
  std::chrono::milliseconds start_limit{std::chrono::seconds(60)};
  // When above zero, the merchant stand-in runs as a process of its own
  // ("merchant") that answers every call this late (load benchmarks of a
  // slow peer); zarn and relation stay prompt.
  std::chrono::milliseconds merchant_delay{0};
};

// One child of the stack, for reports and checks.
struct StackChild {
  std::string name;
  std::string log;
  std::unique_ptr<testkit::ChildProcess> proc;
};

// A started child as reports show it.
struct ChildInfo {
  std::string name;
  pid_t pid = -1;  // -1 once it ended
  std::string log;
};

class Stack {
 public:
  explicit Stack(StackOptions opts);
  ~Stack() { Stop(); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Starts everything; false with the reason in error() (the child that
  // failed and the tail of its log). Whatever started is stopped by Stop.
  bool Start();
  // Stops every child, newest first: SIGTERM, then SIGKILL to its process
  // group after a grace period. Idempotent.
  void Stop();

  // The name of a child that is no longer running, empty when all run.
  // Every child is watched, the MariaDB ("mariadb") and Redis ("redis")
  // servers included.
  std::string Exited();
  // For a child that Exited() named: how it ended, the last `lines` lines
  // of its log and the log's path. From then on Stop keeps the stack's
  // folder, which holds the log (a server's log is copied into it).
  std::string EndReport(const std::string& name, size_t lines = 20);
  // Every child that was started, servers first, in start order.
  std::vector<ChildInfo> Children();
  // Every child's address, password and process id, the service's ports
  // and the demo merchant, as shell variable names and values (for
  // --env-file).
  std::vector<std::pair<std::string, std::string>> EnvVars();
  // Every process id that was started (servers included), for checks that
  // all of them are gone after Stop.
  std::vector<pid_t> Pids() const;

  const std::string& error() const { return error_; }
  const StackAddrs& addrs() const { return addrs_; }
  const std::string& dir() const { return dir_; }
  const std::string& secret() const { return secret_; }
  int configcentre_port() const { return cc_port_; }
  bool has_service() const { return !opts_.service_path.empty(); }
  // The log file of a child by name ("service", "platform", "mariadb", ...).
  std::string LogOf(const std::string& name) const;
  testkit::MysqlServer& mysql() { return mysql_; }
  testkit::RedisServer& redis() { return redis_; }
  pid_t ServicePid() const;

  // The environment the service runs with (name=value).
  std::vector<std::string> ServiceEnv() const;

 private:
  bool Fail(const std::string& what);
  bool Spawn(const std::string& name, std::vector<std::string> argv,
             std::chrono::milliseconds grace);
  bool StartDatabase();
  bool StartService();
  // The process of a child by name; null when it was not started.
  testkit::ChildProcess* ProcessOf(const std::string& name);

  StackOptions opts_;
  std::string error_;
  testkit::OwnedTempDir owned_dir_;  // its lock tells a later start whether this owner lives
  std::string dir_;
  std::string secret_;
  StackAddrs addrs_;
  int cc_port_ = 0;
  // The platform stand-in's services, "127.0.0.1:port" each.
  std::string mchsrv_addr_, zarn_addr_, relation_addr_;
  testkit::MysqlServer mysql_;
  testkit::RedisServer redis_;
  std::vector<std::pair<StackChild, std::chrono::milliseconds>> children_;
  std::vector<pid_t> pids_;
  bool stopped_ = true;
  bool keep_dir_ = false;  // set by EndReport
};

// Removes the folders that stacks and test servers left under $TMPDIR (or
// /tmp) when they were killed: the stack's (sharesrv-stack-*), MariaDB's
// (sharesrv-mysqld-*) and Redis's (sharesrv-redis-*), each only when its
// owner has ended (see testing/harness/owned_dir.h). Gives the paths removed.
std::vector<std::string> RemoveAbandonedFolders();

// Waits until `file` holds a line beginning with `prefix` and gives the rest
// of that line; empty when none appears within `limit`.
std::string WaitForLine(const std::string& file, const std::string& prefix,
                        std::chrono::milliseconds limit);

// The last `n` lines of `text` (all of it when it has fewer).
std::string LastLines(const std::string& text, size_t n);

// The build folder of a binary at <build>/testing/stack/<name>.
std::string BuildDirOf(const std::string& self_exe);

}  // namespace sharesrv::stack
