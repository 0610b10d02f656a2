#pragma once
// The base of the platform stand-ins (merchant, zarn, relation): one service
// on the project's RPC framework, served at an explicit 127.0.0.1 address and
// registered in the process-wide registry (a Nacos registry pointed at the
// Nacos stand-in, or any other the test installed).
//
//   ZarnStandIn zarn;
//   ASSERT_FALSE(zarn.Start());          // serves and registers
//   zarn.SetDelay(300ms);                // every call answers late
//   zarn.FailWith("zarn down");          // every call answers this error
//   zarn.Stop();                         // goes away: deregisters, closes
//
// Every call is recorded decoded, the most recent ones only (see the derived
// classes), and, when a listener is set, described in one line to it (the
// process prints them).
//
// Threads: calls run on the server's workers; every method may be called
// from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/errors/error.h"
#include "morvex/server.h"

namespace sharesrv::testkit {

class ServiceStandIn {
 public:
  explicit ServiceStandIn(std::string name);
  virtual ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  // Serves at 127.0.0.1:port (0: a free port; after a Stop, 0 takes the
  // last port again) and registers the service.
  errors::Error Start(int port = 0);
  // Deregisters and closes; calls in flight are answered first (1 s bound).
  void Stop();
  bool Running() const;

  const std::string& Name() const { return name_; }
  int Port() const;
  std::string Addr() const;

  // Every call fails with `text` until FailWith("").
  void FailWith(std::string text);
  // Every call answers after `delay` (0: at once).
  void SetDelay(std::chrono::milliseconds delay);
  // Gets one line per call: "<service>.<method> <decoded argument>".
  void SetListener(std::function<void(const std::string&)> listener);
  // Keeps the decoded arguments of the last `keep` calls of each method
  // (default 1000); older ones are only counted.
  void SetKeep(size_t keep);

 protected:
  // Registers the derived class's methods on a fresh server.
  virtual errors::Error RegisterOn(morvex::Server& server) = 0;
  // Applies SetKeep to the derived class's records; called with mu_ held.
  virtual void KeepLocked(size_t keep) = 0;
  // Run first by every method: reports the call, waits the delay, and gives
  // the scripted failure.
  errors::Error Enter(const std::string& method, const std::string& described);

  mutable std::mutex mu_;

 private:
  const std::string name_;
  std::unique_ptr<morvex::Server> server_;            // guarded by mu_
  int port_ = 0;                                      // guarded by mu_
  std::string fail_;                                  // guarded by mu_
  std::chrono::milliseconds delay_{0};                // guarded by mu_
  std::function<void(const std::string&)> listener_;  // guarded by mu_
};

}  // namespace sharesrv::testkit
