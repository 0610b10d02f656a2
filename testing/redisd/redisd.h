#pragma once
// A throw-away redis-server for tests: loopback only, a free port, a
// password, no persistence, data folder removed when it stops. One server is
// shared by every case of a test binary (register such binaries with
// WHOLE_TESTS so that the cases run in one process).

#include <string>
#include <vector>

#include "testing/harness/process.h"

namespace sharesrv::testkit {

class RedisServer {
 public:
  RedisServer() = default;
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer() { Stop(); }

  // Starts the server on `port` (0: a free one); false (with the reason in
  // error()) when it does not come up.
  bool Start(int port = 0);
  void Stop();
  // Stops the server and starts it again on the same port with the same
  // password; every client connection is lost, and so is the data.
  bool Restart();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The data folder; removed by Stop.
  const std::string& dir() const { return dir_; }
  const std::string& password() const { return password_; }
  // "host:port"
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
  std::string dir_;
  pid_t owner_ = 0;
  ChildProcess proc_;
};

// The server shared by the cases of this binary, started on first use and
// stopped when the binary exits. Check ok() before use.
RedisServer& SharedRedis();

}  // namespace sharesrv::testkit
