#pragma once
// A throw-away MariaDB server on 127.0.0.1 for the tests of one binary: a
// fresh data folder made by mariadb-install-db, a free port, a socket in the
// same folder and a login with a real password. The folder goes away with
// the server. Same shape as testing/redisd's RedisServer.
//
//   auto pool = testkit::FreshSchemaPool("players");   // every table, empty
//   auto [row, err] = pool->QueryRow("SELECT COUNT(*) FROM players");

#include <sys/types.h>

#include <csignal>
#include <memory>
#include <string>

#include "pkg/db/conn.h"
#include "pkg/db/pool.h"
#include "testing/harness/owned_dir.h"
#include "testing/harness/process.h"

namespace sharesrv::testkit {

class MysqlServer {
 public:
  MysqlServer() = default;
  MysqlServer(const MysqlServer&) = delete;
  MysqlServer& operator=(const MysqlServer&) = delete;
  ~MysqlServer() { Stop(); }

  // The server of this test binary: started on first use (call it from the
  // main thread), stopped at exit. A server that cannot start ends the binary
  // with its log on standard error.
  static MysqlServer& Shared();

  // Installs and starts a server on `port` (0: a free one); false, with the
  // reason and the server log in error(), when it does not come up.
  bool Start(int port = 0);
  // Stops the server and removes its folder. Only the process that started
  // it does so (a forked death-test child leaves it alone).
  void Stop();
  // Stops the server and starts it again on the same port and folder: every
  // client connection is lost, the data and the login are kept.
  bool Restart();
  // SIGSTOP / SIGCONT: a paused server keeps its connections open and
  // answers nothing, as a hung server does. Each returns once the process
  // is stopped (runs again), within a bound; false when it did not.
  bool Pause() { return child_ && child_->Pause(); }
  bool Resume() { return child_ && child_->Resume(); }
  // The server's process while it was started by this object, else null
  // (for supervisors that watch it).
  ChildProcess* process() { return child_.get(); }
  const std::string& log() const { return log_; }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "host:port", the form the pools take.
  std::string Addr() const;
  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  // A login with a password; it may do everything.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Where and as whom to connect to `database`, date and time columns read
  // as time values.
  db::ConnConfig Config(const std::string& database) const;

  // Runs one or more statements as root, in `database` when not empty.
  // Empty on success, else the server's error text.
  std::string RootExec(const std::string& sql, const std::string& database = "");
  // (Re)creates an empty database.
  std::string CreateDatabase(const std::string& name);
  // (Re)creates a database holding every table of the project schema.
  std::string CreateSchemaDatabase(const std::string& name);

 private:
  bool Launch();
  // Waits until the server answers on its socket; empty when it does.
  std::string WaitReady();

  bool ok_ = false;
  std::string error_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  OwnedTempDir owned_dir_;  // its lock tells a later start whether this owner lives
  std::string dir_;
  std::string socket_;
  std::string log_;
  std::string user_ = "sharesrv";
  std::string password_;
  pid_t owner_ = 0;
  // Released without stopping in a forked child, so only the owner stops it.
  std::unique_ptr<ChildProcess> child_;
};

// A pool on a freshly (re)created database `name` of the shared server that
// holds every table of the schema, empty. A database that cannot be made
// fails the calling test and gives a pool that every call fails on.
std::shared_ptr<db::Pool> FreshSchemaPool(const std::string& name);

}  // namespace sharesrv::testkit
