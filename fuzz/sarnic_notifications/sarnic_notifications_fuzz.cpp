// The configuration centre's long-poll reply: decode it and follow what it
// names, as a poll cycle does, then write the ids back into the next request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/sarnic/notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [list, err] = sarnic::DecodeNotifications(in);
  if (err) return 0;
  sarnic::NotificationRepo repo;
  for (const auto& n : list) repo.SetNotificationID(n.NamespaceName, n.NotificationID);
  sarnic::Conf conf;
  conf.AppID = "share";
  conf.Cluster = "default";
  conf.IP = "127.0.0.1:8080";
  (void)sarnic::NotificationURL(conf, repo.ToString());
  return 0;
}
