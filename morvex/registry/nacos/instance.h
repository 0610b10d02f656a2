#pragma once
// One instance of a service as Nacos' naming API (HTTP open API v1) knows it,
// and the readers of the API's JSON replies. The replies are outside bytes:
// the readers check everything and never fail by exception.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"

namespace morvex::nacos {

struct Instance {
  std::string ip;
  uint64_t port = 0;
  double weight = 0;
  bool enabled = false;
  bool valid = false;  // healthy in Nacos' terms
  bool ephemeral = true;
  std::string clusterName;
  std::map<std::string, std::string> metadata;

  friend bool operator==(const Instance&, const Instance&) = default;
};

// Reads the reply of GET /nacos/v1/ns/instance/list: the `hosts` array of an
// object. A missing or null `hosts` is an empty list. Each host needs `ip`
// (text) and `port` (an integer 0..65535); `enabled` defaults to true,
// `healthy` (or the older `valid`) to false, `weight` to 0; metadata keeps
// its text members. Fails with "nacos: bad instance list: <why>".
errors::Result<std::vector<Instance>> ParseInstanceList(std::string_view body);

// Reads the `code` member of the reply of PUT /nacos/v1/ns/instance/beat
// (10200 ok, 20404 instance unknown). Fails with "nacos: bad beat reply: <why>".
errors::Result<int64_t> ParseBeatCode(std::string_view body);

}  // namespace morvex::nacos
