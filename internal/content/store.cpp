#include "internal/content/store.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "internal/content/query.h"
#include "internal/utils/cachekey.h"
#include "pkg/cache/cache.h"
#include "pkg/cache/keyed_loader.h"

namespace sharesrv::content::detail {
namespace {

using Clock = std::chrono::steady_clock;
using TagLoader = cache::KeyedLoader<std::shared_ptr<const TagContents>>;
using SpecialLoader = cache::KeyedLoader<std::shared_ptr<const SpecialChannels>>;

constexpr std::string_view kWeightGroup = "content@weight";

class RobinCell;

// Made on first use, never at static initialisation. Holds the round-robin
// states only.
cache::Cache<RobinCell>& Cache() {
  static cache::Cache<RobinCell> cache_;
  return cache_;
}

// The tags of each merchant that were ever asked for, so that a reset of the
// merchant finds every key (also one whose read runs now). A tag stays once
// seen; the set grows only with the tags a merchant uses.
class TagIndex {
 public:
  void Add(std::string_view mch, std::string_view tag) {
    std::lock_guard lock(mu_);
    tags_[std::string(mch)].emplace(tag);
  }
  std::set<std::string, std::less<>> Of(std::string_view mch) {
    std::lock_guard lock(mu_);
    auto it = tags_.find(mch);
    return it == tags_.end() ? std::set<std::string, std::less<>>{} : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> tags_;  // guarded by mu_
};

TagIndex& Tags() {
  static TagIndex tags;
  return tags;
}

cache::LoadOutcome<std::shared_ptr<const TagContents>> ReadTag(const std::string& key,
                                                               Clock::time_point deadline) {
  auto parts = utils::SplitCacheKey(key);
  if (!parts || parts->size() != 2) return {nullptr, errors::New("bad content key"), true};
  auto [rows, err] = getMchContents((*parts)[0], (*parts)[1], db::Deadline::Until(deadline));
  if (err) return {nullptr, err, true};
  auto contents = std::make_shared<TagContents>();
  for (auto& c : rows) contents->Add(std::move(c));
  return {std::move(contents), {}, false};
}

cache::LoadOutcome<std::shared_ptr<const SpecialChannels>> ReadSpecial(const std::string& key,
                                                                       Clock::time_point deadline) {
  auto parts = utils::SplitCacheKey(key);
  if (!parts || parts->size() != 1) return {nullptr, errors::New("bad merchant key"), true};
  auto [list, err] = readSpecialChannels((*parts)[0], "", db::Deadline::Until(deadline));
  if (err) return {nullptr, err, true};
  auto by_channel = std::make_shared<SpecialChannels>();
  for (auto& sc : list) (*by_channel)[sc.ChannelID] = std::move(sc);  // a later row wins
  return {std::move(by_channel), {}, false};
}

TagLoader& TagStore() {
  static TagLoader store(&ReadTag);
  return store;
}

SpecialLoader& SpecialStore() {
  static SpecialLoader store(&ReadSpecial);
  return store;
}

// The round-robin state of one content key, replaced whole by one atomic
// store: selections never wait for each other, and a state is never half
// written (two concurrent selections may still pick the same content).
class RobinCell {
 public:
  RobinState Load() const {
    const uint64_t v = packed_.load(std::memory_order_relaxed);
    return {static_cast<int32_t>(static_cast<uint32_t>(v >> 32)),
            static_cast<int32_t>(static_cast<uint32_t>(v))};
  }
  void Store(RobinState s) {
    packed_.store(uint64_t{static_cast<uint32_t>(Narrow(s.index))} << 32 |
                      static_cast<uint32_t>(Narrow(s.weight)),
                  std::memory_order_relaxed);
  }

 private:
  // Indexes are below the list length and weights at most the largest
  // int32 weight, so both fit; clamp all the same.
  static int32_t Narrow(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  }
  std::atomic<uint64_t> packed_{uint64_t{0xFFFFFFFFu} << 32};  // (-1, 0)
};

}  // namespace

const RegionMap* TagContents::Find(std::string_view app, std::string_view channel) const {
  auto it = by_key.find(utils::CacheKey({app, channel}));
  return it == by_key.end() ? nullptr : &it->second;
}

void TagContents::Add(ContentPtr c) {
  auto& regions = by_key[utils::CacheKey({c->AppID, c->ChannelID})];
  regions[c->Region].push_back(std::move(c));
}

TagResult TagContentsOf(std::string_view mch, std::string_view tag) {
  const std::string key = utils::CacheKey({mch, tag});
  if (auto cached = TagStore().Find(key)) return {*cached, {}};
  Tags().Add(mch, tag);  // before the read, so a merchant reset during it finds it
  return TagStore().Get(key);
}

std::shared_ptr<const TagContents> CachedTag(std::string_view mch, std::string_view tag) {
  return TagStore().Find(utils::CacheKey({mch, tag})).value_or(nullptr);
}

void DropTag(std::string_view mch, std::string_view tag) {
  TagStore().Drop(utils::CacheKey({mch, tag}));
}

void DropMerchantTags(std::string_view mch) {
  for (const auto& tag : Tags().Of(mch)) TagStore().Drop(utils::CacheKey({mch, tag}));
}

void DropAllTags() {
  TagStore().DropAll();
}

RobinState CachedState(std::string_view mch, std::string_view tag, std::string_view app,
                       std::string_view channel) {
  auto [cell, err] =
      Cache().Get<RobinCell>(utils::CacheKey({mch, tag, app, channel}), {kWeightGroup});
  return cell ? cell->Load() : RobinState{};
}

void StoreState(std::string_view mch, std::string_view tag, std::string_view app,
                std::string_view channel, RobinState state) {
  const std::string key = utils::CacheKey({mch, tag, app, channel});
  if (auto [cell, err] = Cache().Get<RobinCell>(key, {kWeightGroup}); cell) {
    cell->Store(state);
    return;
  }
  // The key's first selection; of two at once the later cell stays.
  auto cell = std::make_shared<RobinCell>();
  cell->Store(state);
  Cache().Set(key, std::move(cell), {kWeightGroup});
}

SpecialResult SpecialChannelsOf(std::string_view mch) {
  return SpecialStore().Get(utils::CacheKey({mch}));
}

void DropSpecial(std::string_view mch) {
  SpecialStore().Drop(utils::CacheKey({mch}));
}

void DropAllSpecial() {
  SpecialStore().DropAll();
}

}  // namespace sharesrv::content::detail

namespace sharesrv::content {

void SetLoadOptions(const cache::LoaderOptions& opt) {
  detail::TagStore().SetOptions(opt);
  detail::SpecialStore().SetOptions(opt);
}

}  // namespace sharesrv::content
