#include "internal/content/select.h"

#include "internal/content/query.h"
#include "internal/errs/errs.h"
#include "internal/utils/weighter.h"

namespace sharesrv::content {
namespace detail {
namespace {

// The game-round rule of a relation: a positive rule admits rounds above
// it, a negative one rounds below its negation; rule 0 or no round admits.
bool Admits(const Content& c, std::optional<int32_t> round) {
  if (!round || c.RelType == 0) return true;
  if (c.RelType > 0) return *round > c.RelType;
  return int64_t{*round} < -int64_t{c.RelType};
}

}  // namespace

TagResult loadContents(std::string_view mch, std::string_view tag) {
  return TagContentsOf(mch, tag);
}

errors::Result<Content> trySelectContent(std::string_view mch, std::string_view app,
                                         std::string_view channel, std::string_view tag,
                                         int32_t region, std::optional<int32_t> round) {
  auto [contents, err] = loadContents(mch, tag);
  if (err) return {{}, err};
  const RegionMap* regions = contents->Find(app, channel);
  if (regions == nullptr) return {{}, errs::NoShareContent};

  // The region's own list and those of its coarser levels, then region 0.
  ContentList candidates;
  candidates.reserve(10);
  auto add = [&](int32_t r) {
    auto it = regions->find(r);
    if (it == regions->end()) return;
    for (const auto& c : it->second) {
      if (Admits(*c, round)) candidates.push_back(c);
    }
  };
  int32_t r = region;
  for (int32_t d : {100, 10000, 1000000}) {
    if (r % d != 0) add(r);
    r = r / d * d;
  }
  add(0);
  if (candidates.empty()) return {{}, errs::NoShareContent};

  // One state per content key, shared by every region and round; replaced
  // whole, so two concurrent selections may pick the same content.
  RobinState state = CachedState(mch, tag, app, channel);
  auto pick = utils::Next(candidates, state.index, state.weight);
  StoreState(mch, tag, app, channel, RobinState{pick.index, pick.weight});
  if (!pick.element) return {{}, errs::NoShareContent};  // every weight is 0
  return {*pick.element, {}};
}

}  // namespace detail

errors::Result<Content> SelectContent(std::string_view mch, std::string_view app,
                                      std::string_view channel, std::string_view tag,
                                      int32_t region, std::optional<int32_t> round) {
  auto attempt = [&](std::string_view a, std::string_view ch) {
    auto result = detail::trySelectContent(mch, a, ch, tag, region, round);
    if (result.second && result.second != errs::NoShareContent) {
      result.second = errors::Wrap(errs::System, result.second.Text());
    }
    return result;
  };
  auto found = attempt(app, channel);
  if (found.second != errs::NoShareContent) return found;
  if (!app.empty()) {
    found = attempt("", channel);
    if (found.second != errs::NoShareContent) return found;
  }
  if (!channel.empty()) {
    found = attempt(app, "");
    if (found.second != errs::NoShareContent) return found;
  }
  return {{}, errs::NoShareContent};
}

void ResetContentCache(std::string_view mch, std::string_view tag, bool all) {
  if (all) {
    detail::DropMerchantTags(mch);
  } else {
    detail::DropTag(mch, tag);
  }
}

void ResetAllContents() {
  detail::DropAllTags();
}

}  // namespace sharesrv::content
