/*
 * Keeps the function points of each merchant in memory and answers lookups by merchant and tag.
 * One KeyedLoader, made by Store(), holds a read-only TagMap per merchant: GetMerchantFuncs asks
 * it for the map, which LoadMerchant reads from the table when needed, and GetFunc picks the point
 * and checks the platform. UpdateFunc and DeleteFunc copy the map, change the copy and publish it,
 * so a reader that holds the old map is not disturbed.
 */
#include "internal/funcpoint/store.h"

#include <utility>

#include "pkg/db/db.h"
#include "pkg/log/log.h"

namespace sharesrv::funcpoint {
namespace {

using TagMapPtr = std::shared_ptr<const TagMap>;
using Loader = cache::KeyedLoader<TagMapPtr>;

// Reads every point of a merchant. Nothing is kept unless all rows were read.
cache::LoadOutcome<TagMapPtr> LoadMerchant(const std::string& mch,
                                           Loader::Clock::time_point deadline) {
  // The loader's deadline is passed on to the query because concurrent callers wait for this one
  // load.
  auto [rows, err] = db::Engine()->Query(db::Deadline::Until(deadline),
                                         "SELECT `tag`, `conf` FROM func WHERE `mch_id`=?", mch);
  if (!err) {
    auto tags = std::make_shared<TagMap>();
    for (const auto& row : rows) {
      std::string tag, conf;
      // A row that cannot be scanned fails the whole load through the shared `err`, while a
      // document that does not decode costs only its own row.
      if ((err = row.Scan(tag, conf))) break;
      auto [fc, decode_err] = ParseFuncConf(conf);
      if (decode_err) {
        log::Warnw("init func with merchant failed: " + decode_err.Text(), "mchID", mch, "tag",
                   tag);
        // An earlier good row of the same tag stays in the map.
        continue;
      }
      (*tags)[tag] = std::make_shared<const FuncConf>(std::move(fc));
    }
    if (!err) return {std::move(tags), {}, false};
  }
  log::Warnw("the new func conf has errors and the old will still be used: " + err.Text(), "mchID",
             mch);
  return {nullptr, err, true};
}

// Made on first use, never at static initialisation.
Loader& Store() {
  static Loader store(&LoadMerchant);
  return store;
}

}  // namespace

errors::Result<std::shared_ptr<const TagMap>> GetMerchantFuncs(std::string_view mchID) {
  auto [tags, err] = Store().Get(mchID);
  // The cause is not passed on; LoadMerchant has logged it.
  if (err || !tags) return {nullptr, ErrFuncNotFound};
  return {std::move(tags), errors::Error{}};
}

errors::Result<FuncConfPtr> GetFunc(std::string_view mchID, std::string_view funcTag,
                                    int32_t platform) {
  auto [tags, err] = GetMerchantFuncs(mchID);
  if (err) return {nullptr, err};
  auto it = tags->find(funcTag);
  if (it == tags->end()) return {nullptr, ErrFuncNotFound};
  // With a mask of 12, platform 4 gives 4 and passes, while platform 1 gives 0 and is refused.
  // Platform 0 matches no mask.
  if ((platform & it->second->Platform) == 0) return {nullptr, ErrPlatformDisable};
  return {it->second, {}};
}

void UpdateFunc(std::string_view mchID, std::string_view funcTag, FuncConf conf) {
  auto rec = std::make_shared<const FuncConf>(std::move(conf));
  Store().Patch(
      mchID,
      [tag = std::string(funcTag), rec](const TagMapPtr* old) {
        // Reading `old` without a null check relies on if_unloaded being false below. Only the map
        // is copied; both maps share the records.
        auto next = std::make_shared<TagMap>(**old);
        (*next)[tag] = rec;
        return TagMapPtr(std::move(next));
      },
      /*if_unloaded=*/false);
}

void DeleteFunc(std::string_view mchID, std::string_view funcTag) {
  Store().Patch(
      mchID,
      [tag = std::string(funcTag)](const TagMapPtr* old) {
        auto next = std::make_shared<TagMap>(**old);
        // An unknown tag is no error: an equal copy is published.
        if (auto it = next->find(tag); it != next->end()) next->erase(it);
        return TagMapPtr(std::move(next));
      },
      /*if_unloaded=*/false);
}

void StoreMerchant(std::string_view mchID, TagMap tags) {
  auto whole = std::make_shared<const TagMap>(std::move(tags));
  // `old` is ignored and if_unloaded is true: a whole set can stand for a merchant that was never
  // loaded, which a single point cannot.
  Store().Patch(
      mchID, [whole](const TagMapPtr*) { return whole; }, /*if_unloaded=*/true);
}

void DropMerchant(std::string_view mchID) {
  Store().Drop(mchID);
}

void DropAll() {
  Store().DropAll();
}

void SetLoadOptions(cache::LoaderOptions opt) {
  Store().SetOptions(opt);
}

}  // namespace sharesrv::funcpoint
