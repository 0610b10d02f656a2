#pragma once
// Start-up settings of the configuration-centre client, from the
// environment or from a JSON file, and the client's timing options.

#include <chrono>
#include <string>
#include <vector>

#include "libs/errors/error.h"

namespace sarnic {

struct Conf {
  std::string AppID;                        // "appId"
  std::string Cluster;                      // "cluster"
  std::vector<std::string> NameSpaceNames;  // "namespaceNames"
  std::string IP;                           // "ip": host with an optional ":port"
  bool OneNamespaceMode = false;            // "oneNamespaceMode"
  std::string TagName;                      // "tagname"
  bool EnableLocalCache = false;            // "enable_local_cache"
};

// Timing and placement of a client. The defaults are the service's; tests
// shorten them.
struct Options {
  // Wait between two poll cycles. Default: 2 s.
  std::chrono::milliseconds poll_interval{2000};
  // Time-out of one long poll, which the centre may hold open. Default: 90 s.
  std::chrono::milliseconds poll_timeout{90000};
  // Time-out of one namespace fetch. Default: 2 s.
  std::chrono::milliseconds fetch_timeout{2000};
  // Folder of the backup file and of "sarnic.json". Default: the working
  // directory.
  std::string dir;
};

inline constexpr const char* kConfFileName = "sarnic.json";

// Settings from sarnic_appid, sarnic_cluster ("default" when empty),
// sarnic_namespaces (split at ","), sarnic_ip, sarnic_tagname and
// sarnic_onenamespacemode ("1" or "yes"). Fails with "environment variable
// not set" when the application id or the address is missing.
errors::Result<Conf> NewConfWithENV();

// Settings from a JSON file (keys as above); no defaults are applied. When
// the file cannot be opened, prints "err: <error>" on standard output.
errors::Result<Conf> NewConf(const std::string& name);

// The settings as the JSON of the settings file.
std::string ToJSON(const Conf& conf);

}  // namespace sarnic
