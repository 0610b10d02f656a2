#include "internal/content/content.h"

#include "internal/content/query.h"

namespace sharesrv::content {
namespace {

// The first picture, in row order, of the app and channel filed under one of
// the region's coarser levels, nearest first. The region itself is never
// compared: 440305 looks for 440300, 440000 and 0.
const RegionPic* WalkRegions(const std::vector<RegionPic>& pics, int32_t region,
                             std::string_view app, std::string_view channel) {
  int32_t r = region;
  for (int32_t d : {100, 10000, 1000000}) {
    if (r % d == 0) continue;
    const int32_t t = r / d * d;
    for (const auto& p : pics) {
      if (p.Region == t && p.AppID == app && p.ChannelID == channel) return &p;
    }
    r = t;
  }
  return nullptr;
}

}  // namespace

errors::Result<RegionPic> GetContentRegionPic(int32_t content_id, int32_t region,
                                              std::string_view app, std::string_view channel) {
  auto [pics, err] = detail::getContentRegionPics(content_id);
  if (err) return {{}, err};
  if (pics.empty()) return {{}, ErrRecordNotFound};
  const RegionPic* found = WalkRegions(pics, region, app, channel);
  if (found == nullptr && !channel.empty()) found = WalkRegions(pics, region, app, "");
  if (found == nullptr) return {{}, ErrRecordNotFound};
  return {*found, {}};
}

}  // namespace sharesrv::content
