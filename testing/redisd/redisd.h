#pragma once
// A throw-away redis-server for tests: loopback only, a free port, a
// password, no persistence, data folder removed when it stops. One server is
// shared by every case of a test binary (register such binaries with
// WHOLE_TESTS so that the cases run in one process). Same shape as
// testing/mysqld's MysqlServer.

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

#include "testing/harness/owned_dir.h"
#include "testing/harness/process.h"

namespace sharesrv::testkit {

class RedisServer {
 public:
  RedisServer() = default;
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer() { Stop(); }

  // The server of this test binary: started on first use (call it from the
  // main thread), stopped at exit. A server that cannot start ends the binary
  // with its log on standard error.
  static RedisServer& Shared();

  // Starts the server on `port` (0: a free one); false, with the reason and
  // the server log in error(), when it does not come up.
  bool Start(int port = 0);
  // Stops the server and removes its folder. Only the process that started
  // it does so (a forked death-test child leaves it alone).
  void Stop();
  // Stops the server and starts it again on the same port with the same
  // password; every client connection is lost, and so is the data.
  bool Restart();
  // SIGSTOP / SIGCONT: a paused server keeps its connections open and
  // answers nothing, as a hung server does. Each returns once the process
  // is stopped (runs again), within a bound; false when it did not.
  bool Pause() { return proc_.Pause(); }
  bool Resume() { return proc_.Resume(); }
  // The server's process (for supervisors that watch it).
  ChildProcess& process() { return proc_; }
  // The server's log file.
  std::string log() const { return dir_ + "/redis.log"; }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The data folder; removed by Stop.
  const std::string& dir() const { return dir_; }
  const std::string& password() const { return password_; }
  // "host:port", the form the clients take.
  std::string Addr() const;

  // Runs one command on a fresh authenticated connection (never one of the
  // clients under test) and gives the reply as text: strings and statuses as
  // they are, integers in decimal, nil as "", arrays with their elements on
  // separate lines, an error reply as "(error) " and the server's text.
  std::string Command(const std::vector<std::string>& argv) const;

  // CLIENT KILL TYPE <type> (normal, pubsub, ...); the number of connections
  // closed, or -1 when the command failed.
  int KillClients(const std::string& type) const;

  // PUBSUB NUMSUB for one channel.
  int Subscribers(const std::string& channel) const;

 private:
  bool WriteConfig();
  bool Launch();

  bool ok_ = false;
  std::string error_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string password_;
  OwnedTempDir owned_dir_;  // its lock tells a later start whether this owner lives
  std::string dir_;
  pid_t owner_ = 0;
  ChildProcess proc_;
};

}  // namespace sharesrv::testkit
