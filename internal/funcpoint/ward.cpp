/*
 * Narrows one merchant's function points, as read by GetMerchantFuncs, to a tag-keyed map of daily
 * limit pairs.
 */
#include "internal/funcpoint/ward.h"

#include "internal/funcpoint/store.h"

namespace sharesrv::funcpoint {

errors::Result<std::map<std::string, pb::Items>> GetIsWardFunc(std::string_view mchID,
                                                               int32_t platform) {
  std::map<std::string, pb::Items> out;
  auto [tags, err] = GetMerchantFuncs(mchID);
  if (err) return {std::move(out), err};
  for (const auto& [tag, conf] : *tags) {
    // Platform is a bit mask: 5 passes for platform 1 or 4 but not 2, and platform 0 passes
    // nothing.
    if ((conf->Platform & platform) == 0 || tag.starts_with("m-")) continue;
    if (conf->DailyLimit == 0 || conf->DailyLimitVIP == 0) continue;
    // Created only after both filters, so a skipped tag leaves no empty entry.
    auto& items = out[tag];
    items.add_item(conf->DailyLimit);
    items.add_item(conf->DailyLimitVIP);
  }
  return {std::move(out), errors::Error{}};
}

}  // namespace sharesrv::funcpoint
