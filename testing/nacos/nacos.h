#pragma once
// An in-memory stand-in for a Nacos naming server, speaking the parts of its
// HTTP open API v1 that the registry uses:
//   POST   /nacos/v1/ns/instance        register (replaces the same ip:port)
//   DELETE /nacos/v1/ns/instance        deregister ("ok" also when absent)
//   PUT    /nacos/v1/ns/instance/beat   heartbeat; code 10200, or 20404 for
//                                       an instance it does not know
//   GET    /nacos/v1/ns/instance/list   {"name", "hosts": [...], ...}; an
//                                       unknown service has no hosts
// Parameters come from the query and from a form body. Namespace and group
// default to "public" and "DEFAULT_GROUP", the cluster to "DEFAULT".
//
//   NacosStandIn nacos;
//   ASSERT_FALSE(nacos.Start());
//   ... client at 127.0.0.1:nacos.port() ...
//   nacos.SetHealthy("merchant", "10.0.0.5", 9000, false);
//
// It listens on 127.0.0.1 only. Switches make failures real: FailWith answers
// every request with an error status, Hold keeps requests unanswered, Stop
// closes the port (Start again to come back, on the same port when given).
//
// Threads: one I/O thread serves the port; every method may be called from
// any thread. Service names in the methods below are plain names (group
// "DEFAULT_GROUP") or "group@@name".

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"

namespace sharesrv::testkit {

struct NacosInstance {
  std::string ip;
  int port = 0;
  double weight = 1;
  bool healthy = true;
  bool enabled = true;
  bool ephemeral = true;
  std::string cluster = "DEFAULT";
  std::string metadata = "{}";  // JSON object text as registered
  int64_t beats = 0;            // heartbeats received since registration
};

class NacosStandIn {
 public:
  NacosStandIn();
  ~NacosStandIn();
  NacosStandIn(const NacosStandIn&) = delete;
  NacosStandIn& operator=(const NacosStandIn&) = delete;

  // Listens on 127.0.0.1:port (0: a free port; after a Stop, 0 reuses the
  // last port). Instances survive Stop and Start.
  errors::Error Start(int port = 0);
  // Closes the port and every connection; held requests get no answer.
  void Stop();
  int port() const;

  // Every request is answered with `status` and a short text until
  // FailWith(0).
  void FailWith(int status);
  // While on, requests are kept without an answer; turning it off answers
  // them as if they had just arrived.
  void Hold(bool on);
  // Requests kept by Hold right now.
  int Held() const;

  // Ephemeral instances without a heartbeat for this long are dropped, as
  // Nacos does (checked on every request). Zero (the default) keeps them.
  void SetBeatExpiry(std::chrono::milliseconds expiry);

  // Adds or replaces an instance (by ip and port) directly.
  void Put(const std::string& service, const NacosInstance& inst, const std::string& ns = "public");
  bool Remove(const std::string& service, const std::string& ip, int port,
              const std::string& ns = "public");
  bool SetHealthy(const std::string& service, const std::string& ip, int port, bool healthy,
                  const std::string& ns = "public");
  bool SetEnabled(const std::string& service, const std::string& ip, int port, bool enabled,
                  const std::string& ns = "public");
  std::vector<NacosInstance> Instances(const std::string& service,
                                       const std::string& ns = "public") const;

  // Requests received for a route such as "GET /nacos/v1/ns/instance/list",
  // whatever their answer.
  int Requests(std::string_view route) const;
  // The parameters of the last request of a route (empty when none).
  std::map<std::string, std::string> LastParams(std::string_view route) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sharesrv::testkit
