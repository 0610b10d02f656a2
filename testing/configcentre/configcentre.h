#pragma once
// A stand-in for the configuration centre, for tests and the local stack:
// an HTTP server on 127.0.0.1 that speaks the two requests of the client.
//
//   GET /notifications/v2?appId=&cluster=&notifications=[{"namespaceName":..,"notificationId":..}]
//     200 with the JSON array of the listed namespaces whose release is
//     newer than the client's id; else the request is held until a release
//     changes (answered 200) or the hold time ends (answered 304).
//   GET /configs/<appId>/<cluster>/<namespace>?releaseKey=&ip=
//     (query values: %XX escapes are decoded, a "+" is a "+")
//     200 with {"appId","cluster","namespaceName","configurations","releaseKey"};
//     304 when the client already has that release; 404 for an unknown
//     namespace.
//
// Every application and cluster get the same namespaces. Faults: a fixed
// status for either request, or requests that are never answered.
// Thread-safe; the server runs on its own thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sharesrv::testkit {

class ConfigCentre {
 public:
  struct Options {
    int port = 0;  // 0: a free port
    // How long a poll with nothing new is held before 304.
    std::chrono::milliseconds hold{std::chrono::seconds(30)};
  };

  ConfigCentre();
  explicit ConfigCentre(Options options);
  ~ConfigCentre();
  ConfigCentre(const ConfigCentre&) = delete;
  ConfigCentre& operator=(const ConfigCentre&) = delete;

  // Binds 127.0.0.1 and starts serving; false with the reason in error().
  bool Start();
  void Stop();
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "127.0.0.1:port", the client's `ip` setting.
  std::string Addr() const;

  // A new release of a namespace: its pairs replace the old ones, it gets
  // the next notification id and a new release key, and held polls are
  // answered.
  void Publish(const std::string& ns, std::map<std::string, std::string> pairs);
  // A release whose only pair is "content" (YAML or JSON namespaces).
  void PublishContent(const std::string& ns, const std::string& content);
  // Forces the release key of the next Publish.
  void SetNextReleaseKey(const std::string& key);
  // Also announce held namespaces that the poll did not list.
  void AnnounceUnlisted(bool on);

  // 0: answer normally; else answer every such request with this status
  // and an empty body (for fetches: of the namespace `ns`, or of all when
  // it is empty; a namespace's own setting wins).
  void SetPollStatus(int status);
  void SetFetchStatus(int status, const std::string& ns = "");
  // Never answer such requests while on (they stay open until Stop).
  void StallPolls(bool on);
  void StallFetches(bool on);

  // The targets (path and query) of the requests received so far.
  std::vector<std::string> Targets() const;
  size_t CountTargets(const std::string& prefix) const;
  // How many replies with this status were sent so far.
  size_t CountStatus(int status) const;

  struct State;

 private:
  Options options_;
  std::shared_ptr<State> state_;
  std::string error_;
  int port_ = 0;
};

}  // namespace sharesrv::testkit
