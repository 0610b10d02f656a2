#pragma once
// The notification ids of the followed namespaces and the URLs of the two
// requests of the configuration-centre protocol.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "libs/sarnic/conf.h"

namespace sarnic {

// Every followed namespace starts with this id.
inline constexpr int64_t kDefaultNotificationID = -1;

struct Notification {
  std::string NamespaceName;   // "namespaceName", left out when empty
  int64_t NotificationID = 0;  // "notificationId", left out when 0
};

// Namespace name to its last notification id; safe for concurrent use.
class NotificationRepo {
 public:
  void SetNotificationID(const std::string& ns, int64_t id);
  // Sets every followed namespace's id.
  void ResetAll(int64_t id);
  // The id of a namespace; false when it is not followed.
  bool Get(const std::string& ns, int64_t& id) const;
  // The JSON array of every namespace's notification, ordered by name.
  std::string ToString() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> ids_;  // guarded by mu_
};

// Query escaping: letters, digits and -_.~ stay, a blank becomes "+",
// every other byte "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

// A release key as a query value: kept as the centre gave it ("+" stays
// "+"), except the bytes that cannot stand raw in a query value (blanks,
// control bytes, "#", "&", "%", non-ASCII and the other bytes a URL may not
// carry), which become "%" and two upper-case hex digits. Escaping them is
// what keeps a key like "a b" or "a#b&ip=x" from breaking every later fetch.
std::string ReleaseKeyEscape(std::string_view s);

std::string NotificationURL(const Conf& conf, const std::string& notifications);
// The centre's address for logs and errors: host and port as the URLs use
// them (port 80 when none is given), without any user information.
std::string CentreAddr(const Conf& conf);
// The release key goes in through ReleaseKeyEscape; `ip` is the host's
// address.
std::string ConfigURL(const Conf& conf, const std::string& ns, const std::string& release_key,
                      const std::string& ip);

// Reads a long poll's reply: a JSON array of notifications.
errors::Result<std::vector<Notification>> DecodeNotifications(std::string_view body);

// The reply of a namespace fetch.
struct FetchResult {
  std::string NamespaceName;                          // "namespaceName"
  std::map<std::string, std::string> Configurations;  // "configurations"
  std::string ReleaseKey;                             // "releaseKey"
};
errors::Result<FetchResult> DecodeResult(std::string_view body);

}  // namespace sarnic
