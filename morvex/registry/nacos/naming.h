#pragma once
// A naming client over Nacos' HTTP open API v1: the operations the registry
// needs and nothing else.
//
//   auto [client, err] = NamingClient::New(cfg, {{"127.0.0.1", 8848, "/nacos"}});
//   client->RegisterInstance({.ip = "10.0.0.5", .port = 9000, .weight = 10, ...});
//   auto [hosts, err2] = client->SelectInstances("merchant", "", {""}, true);
//
// Ephemeral instances stay alive through heartbeats (PUT .../instance/beat
// every `beatInterval`); a beat answered with code 20404 (Nacos no longer
// knows the instance, after an outage or a restart) registers it again.
// Subscriptions poll the instance list every `pollInterval` and call back
// with the whole new list when it changed (an empty list too). A failed poll
// calls nobody: subscribers keep what they had.
//
// Every request is bounded by `timeout` per server tried; servers are tried in
// turn until one answers. Group and namespace default to Nacos' own
// ("DEFAULT_GROUP", "public") when left empty.
//
// Threads: all operations may be called from any thread. The heartbeat and
// the poll thread start on first use; callbacks run on the poll thread and
// must not call Unsubscribe/StopPolling/Close. Close (also run by the
// destructor) aborts requests in flight and joins both threads, waiting at
// most `stopTimeout` for each.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "morvex/registry/nacos/instance.h"

namespace morvex::nacos {

struct ServerConfig {
  std::string ipAddr;                  // host name or IP of a Nacos server
  uint64_t port = 8848;                // Default: 8848
  std::string contextPath = "/nacos";  // Default: "/nacos"
};

struct ClientConfig {
  std::string namespaceId;                        // Default: "" (Nacos' "public")
  std::chrono::milliseconds timeout{10000};       // per request and server. Default: 10 s
  std::chrono::milliseconds beatInterval{5000};   // Default: 5 s
  std::chrono::milliseconds pollInterval{10000};  // Default: 10 s
  std::chrono::milliseconds stopTimeout{3000};    // per thread joined. Default: 3 s
  // Where the registry writes its error lines. Default: the framework's
  // console line ("yyyy/mm/dd hh:mm:ss [ERROR] text") on standard output.
  std::function<void(const std::string&)> errorLog;
};

struct RegisterParam {
  std::string ip;
  uint64_t port = 0;
  double weight = 1;
  bool enabled = true;
  bool healthy = true;
  std::map<std::string, std::string> metadata;
  std::string clusterName;
  std::string serviceName;
  std::string groupName;
  bool ephemeral = true;
};

struct DeregisterParam {
  std::string ip;
  uint64_t port = 0;
  std::string clusterName;
  std::string serviceName;
  std::string groupName;
  bool ephemeral = true;
};

class NamingClient {
 public:
  using Callback = std::function<void(const std::vector<Instance>&)>;

  // Fails with "nacos: no server configured" or "nacos: invalid server
  // config[<addr>:<port>]"; nothing is contacted yet.
  static errors::Result<std::unique_ptr<NamingClient>> New(ClientConfig cfg,
                                                           std::vector<ServerConfig> servers);

  ~NamingClient();
  NamingClient(const NamingClient&) = delete;
  NamingClient& operator=(const NamingClient&) = delete;

  // true when Nacos accepted ("ok"); an error for a failed request or a
  // status other than 200. Ephemeral instances are then kept alive by beats.
  errors::Result<bool> RegisterInstance(const RegisterParam& p);
  // Stops the instance's beats first, then deregisters it.
  errors::Result<bool> DeregisterInstance(const DeregisterParam& p);

  // The instances of a service (all of them, or the healthy ones). An
  // unknown service or one without instances is an empty list.
  errors::Result<std::vector<Instance>> SelectInstances(const std::string& service,
                                                        const std::string& group,
                                                        const std::vector<std::string>& clusters,
                                                        bool healthyOnly);

  // Calls `cb` with every instance (healthy or not) whenever the polled list
  // differs from the one it last got; the first successful poll always calls.
  // Fails with "nacos: polling stopped" after StopPolling or Close.
  errors::Result<uint64_t> Subscribe(const std::string& service, const std::string& group,
                                     const std::vector<std::string>& clusters, Callback cb);
  // Fails with "nacos: unknown subscription" for an id not subscribed.
  errors::Error Unsubscribe(uint64_t id);

  // Ends the poll thread (heartbeats go on).
  void StopPolling();
  // Ends heartbeats and polling; requests in flight are aborted.
  void Close();

  const ClientConfig& config() const;
  // The longest one request may take: every server tried to its time-out.
  std::chrono::milliseconds MaxRequestTime() const;

 private:
  struct Core;
  explicit NamingClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The framework logger's error line (the console line by default).
void ConsoleError(const std::string& text);

}  // namespace morvex::nacos
