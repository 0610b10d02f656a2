#include "internal/content/store.h"

#include <mutex>

#include "internal/utils/cachekey.h"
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

// Publishing and resetting take this lock, so a reset either comes before a
// publish (and the generation check refuses it) or after it (and drops it).
std::mutex publish_mu;
uint64_t generation = 0;  // guarded by publish_mu

template <typename T>
bool Publish(std::string_view group, const std::string& key, std::shared_ptr<const T> value,
             uint64_t started) {
  std::lock_guard lock(publish_mu);
  if (generation != started) return false;
  Cache().Set(key, std::move(value), {group});
  return true;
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

uint64_t Generation() {
  std::lock_guard lock(publish_mu);
  return generation;
}

std::shared_ptr<const TagContents> CachedTag(std::string_view mch, std::string_view tag) {
  return Cache().Get<const TagContents>(utils::CacheKey({mch, tag}), {kTagGroup});
}

bool PublishTag(std::string_view mch, std::string_view tag,
                std::shared_ptr<const TagContents> contents, uint64_t started) {
  return Publish(kTagGroup, utils::CacheKey({mch, tag}), std::move(contents), started);
}

void DropTag(std::string_view mch, std::string_view tag) {
  std::lock_guard lock(publish_mu);
  ++generation;
  Cache().Reset(utils::CacheKey({mch, tag}), {kTagGroup});
}

void DropMerchantTags(std::string_view mch) {
  std::lock_guard lock(publish_mu);
  ++generation;
  Cache().ResetPrefix(utils::CacheKey({mch}), {kTagGroup});
}

RobinState CachedState(std::string_view mch, std::string_view tag, std::string_view app,
                       std::string_view channel) {
  auto state =
      Cache().Get<const RobinState>(utils::CacheKey({mch, tag, app, channel}), {kWeightGroup});
  return state ? *state : RobinState{};
}

void StoreState(std::string_view mch, std::string_view tag, std::string_view app,
                std::string_view channel, RobinState state) {
  Cache().Set(utils::CacheKey({mch, tag, app, channel}),
              std::make_shared<const RobinState>(state), {kWeightGroup});
}

std::shared_ptr<const SpecialChannels> CachedSpecial(std::string_view mch) {
  return Cache().Get<const SpecialChannels>(utils::CacheKey({mch}), {kSpecialGroup});
}

bool PublishSpecial(std::string_view mch, std::shared_ptr<const SpecialChannels> channels,
                    uint64_t started) {
  return Publish(kSpecialGroup, utils::CacheKey({mch}), std::move(channels), started);
}

void DropSpecial(std::string_view mch) {
  std::lock_guard lock(publish_mu);
  ++generation;
  Cache().Reset(utils::CacheKey({mch}), {kSpecialGroup});
}

}  // namespace sharesrv::content::detail
