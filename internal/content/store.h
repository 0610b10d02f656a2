#pragma once
// The content package's process-wide cache and what it holds (internal).
//
// Per merchant and tag ("mch@tag"): the contents of the tag, one immutable
// snapshot filed by app and channel, then region. The snapshot is both the
// rows and the load marker, so a reader sees all of a load or none of it.
// Per merchant ("channel@special"): the special channels by channel id.
// Both are kept by cache::KeyedLoader: one read per key at a time, published
// only after it succeeded and never after a reset that came while it ran,
// read again after a failure (once its back-off passed).
// Group "content@weight" of the cache, key (merchant, tag, app, channel):
// the round-robin state, one atomic value per key replaced whole without a
// lock, kept across resets.
//
// Keys are utils::CacheKey lists, so a reset drops exactly one merchant (or
// one merchant and tag) whatever "_" the ids hold.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/content/content.h"

namespace sharesrv::content::detail {

// Bound of the per-request reads (region pictures, special-channel lists);
// first loads take the loader's time limit.
inline constexpr std::chrono::seconds kQueryTimeout{5};

using ContentPtr = std::shared_ptr<const Content>;
using ContentList = std::vector<ContentPtr>;
using RegionMap = std::unordered_map<int32_t, ContentList>;

// One merchant's contents of one tag.
struct TagContents {
  std::unordered_map<std::string, RegionMap> by_key;  // key: CacheKey({app, channel})

  // The region lists of an app and channel, or null.
  const RegionMap* Find(std::string_view app, std::string_view channel) const;
  // Files a content under its app, channel and region, after the earlier ones.
  void Add(ContentPtr c);
};

// Round-robin position of one content key: last index and current weight.
struct RobinState {
  int64_t index = -1;
  int64_t weight = 0;
};

// A merchant's special channels by channel id.
using SpecialChannels = std::unordered_map<std::string, SpecialChannel>;

using TagResult = errors::Result<std::shared_ptr<const TagContents>>;
using SpecialResult = errors::Result<std::shared_ptr<const SpecialChannels>>;

// The merchant's contents of the tag: the published snapshot, else one read
// (getMchContents), published once it succeeded.
TagResult TagContentsOf(std::string_view mch, std::string_view tag);
// The published snapshot or null.
std::shared_ptr<const TagContents> CachedTag(std::string_view mch, std::string_view tag);
void DropTag(std::string_view mch, std::string_view tag);
void DropMerchantTags(std::string_view mch);
// Forgets the contents of every merchant.
void DropAllTags();

RobinState CachedState(std::string_view mch, std::string_view tag, std::string_view app,
                       std::string_view channel);
void StoreState(std::string_view mch, std::string_view tag, std::string_view app,
                std::string_view channel, RobinState state);

// The merchant's special channels, as TagContentsOf.
SpecialResult SpecialChannelsOf(std::string_view mch);
void DropSpecial(std::string_view mch);
void DropAllSpecial();

}  // namespace sharesrv::content::detail
