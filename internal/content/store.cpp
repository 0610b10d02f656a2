#include "internal/content/store.h"

#include "internal/utils/cachekey.h"
#include "internal/utils/loader.h"
#include "pkg/cache/cache.h"

namespace sharesrv::content::detail {
namespace {

constexpr std::string_view kTagGroup = "mch@tag";
constexpr std::string_view kWeightGroup = "content@weight";
constexpr std::string_view kSpecialGroup = "channel@special";

cache::Cache& Cache() {
  static cache::Cache cache_;
  return cache_;
}

utils::Loader<TagContents>& TagLoader() {
  static utils::Loader<TagContents> loader;
  return loader;
}

utils::Loader<SpecialChannels>& SpecialLoader() {
  static utils::Loader<SpecialChannels> loader;
  return loader;
}

template <typename T>
std::shared_ptr<const T> Cached(std::string_view group, const std::string& key) {
  return Cache().Get<const T>(key, {group});
}

}  // namespace

const RegionMap* TagContents::Find(std::string_view app, std::string_view channel) const {
  auto it = by_key.find(utils::CacheKey({app, channel}));
  return it == by_key.end() ? nullptr : &it->second;
}

void TagContents::Add(ContentPtr c) {
  auto& regions = by_key[utils::CacheKey({c->AppID, c->ChannelID})];
  regions[c->Region].push_back(std::move(c));
}

TagResult TagContentsOf(std::string_view mch, std::string_view tag,
                        const std::function<TagResult()>& read) {
  const std::string key = utils::CacheKey({mch, tag});
  return TagLoader().Get(
      key, {.cached = [&] { return Cached<TagContents>(kTagGroup, key); },
            .read = read,
            .publish = [&](std::shared_ptr<const TagContents> v) {
              Cache().Set(key, std::move(v), {kTagGroup});
            }});
}

std::shared_ptr<const TagContents> CachedTag(std::string_view mch, std::string_view tag) {
  return Cached<TagContents>(kTagGroup, utils::CacheKey({mch, tag}));
}

void DropTag(std::string_view mch, std::string_view tag) {
  TagLoader().Drop([&] { Cache().Reset(utils::CacheKey({mch, tag}), {kTagGroup}); });
}

void DropMerchantTags(std::string_view mch) {
  TagLoader().Drop([&] { Cache().ResetPrefix(utils::CacheKey({mch}), {kTagGroup}); });
}

RobinState CachedState(std::string_view mch, std::string_view tag, std::string_view app,
                       std::string_view channel) {
  auto state = Cached<RobinState>(kWeightGroup, utils::CacheKey({mch, tag, app, channel}));
  return state ? *state : RobinState{};
}

void StoreState(std::string_view mch, std::string_view tag, std::string_view app,
                std::string_view channel, RobinState state) {
  Cache().Set(utils::CacheKey({mch, tag, app, channel}),
              std::make_shared<const RobinState>(state), {kWeightGroup});
}

SpecialResult SpecialChannelsOf(std::string_view mch,
                                const std::function<SpecialResult()>& read) {
  const std::string key = utils::CacheKey({mch});
  return SpecialLoader().Get(
      key, {.cached = [&] { return Cached<SpecialChannels>(kSpecialGroup, key); },
            .read = read,
            .publish = [&](std::shared_ptr<const SpecialChannels> v) {
              Cache().Set(key, std::move(v), {kSpecialGroup});
            }});
}

void DropSpecial(std::string_view mch) {
  SpecialLoader().Drop([&] { Cache().Reset(utils::CacheKey({mch}), {kSpecialGroup}); });
}

}  // namespace sharesrv::content::detail
