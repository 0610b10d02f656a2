#include "internal/content/content.h"

#include "internal/content/query.h"
#include "internal/content/select.h"

namespace sharesrv::content {
namespace {

// The merchant's special channels, read once and kept until its next
// special-channel event. A failed read counts as no special channels for the
// calls that shared it; a later call reads again.
std::shared_ptr<const detail::SpecialChannels> MerchantSpecialChannels(std::string_view mch) {
  auto [channels, err] = detail::SpecialChannelsOf(mch);
  if (err || !channels) return std::make_shared<const detail::SpecialChannels>();
  return channels;
}

}  // namespace

errors::Result<std::vector<SpecialChannel>> SpecialChannelList(std::string_view mch,
                                                               std::string_view channel) {
  return detail::readSpecialChannels(mch, channel, detail::kQueryTimeout);
}

std::optional<Content> SelectSelfContent(std::string_view mch, std::string_view app,
                                         std::string_view channel, int32_t region,
                                         std::optional<int32_t> round) {
  const int32_t r = round.value_or(0);
  auto specials = MerchantSpecialChannels(mch);
  if (auto it = specials->find(std::string(channel)); it != specials->end()) {
    // The channel's own round rule: the bound is the value itself on both
    // sides, so a negative rule refuses every round from it upward.
    const int32_t rt = it->second.RelType;
    if (rt > 0 && !(r > rt)) return std::nullopt;
    if (rt < 0 && !(r < rt)) return std::nullopt;
  }
  for (std::string_view a : {app, std::string_view()}) {
    auto [c, err] = detail::trySelectContent(mch, a, "", "", region, std::nullopt);
    if (!err) return c;
    if (a.empty()) break;  // the empty app was the first try already
  }
  return std::nullopt;
}

void ResetSpecialChannelCache(std::string_view mch) {
  detail::DropSpecial(mch);
}

void ResetAllSpecialChannels() {
  detail::DropAllSpecial();
}

}  // namespace sharesrv::content
