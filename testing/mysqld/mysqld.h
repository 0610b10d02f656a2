#pragma once
// A throw-away MariaDB server on 127.0.0.1 for the tests of one binary: a
// fresh data folder made by mariadb-install-db, a free port, a socket in the
// same folder and a login with a real password. The folder goes away with
// the server.

#include <memory>
#include <string>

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

  // Installs and starts a server; on failure `error` holds the reason and
  // the server log.
  bool Start(std::string* error);
  // Stops the server and removes its folder. Only the process that started
  // it does so (a forked death-test child leaves it alone).
  void Stop();

  // "127.0.0.1:<port>", the form the pools take.
  std::string Host() const;
  int Port() const { return port_; }
  const std::string& Socket() const { return socket_; }
  // A login with a password; it may do everything.
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  // Runs one or more statements as root, in `database` when not empty.
  // Empty on success, else the server's error text.
  std::string RootExec(const std::string& sql, const std::string& database = "");
  // (Re)creates an empty database.
  std::string CreateDatabase(const std::string& name);
  // (Re)creates a database holding every table of the project schema.
  std::string CreateSchemaDatabase(const std::string& name);

 private:
  // Waits until the server answers on its socket; empty when it does.
  std::string WaitReady();

  std::string dir_;
  std::string socket_;
  std::string log_;
  int port_ = 0;
  std::string user_ = "sharesrv";
  std::string password_;
  pid_t owner_ = 0;
  // Released without stopping in a forked child, so only the owner stops it.
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace sharesrv::testkit
