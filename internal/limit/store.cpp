/*
 * Keeps the merchants' limits in one process-wide keyed loader, with LoadMerchant as its source.
 * Lookups, explicit loads, change events and drops all go through that loader, so they act on the
 * same records. LoadMerchant also decides which failures may be retried.
 */
#include "internal/limit/store.h"

#include <string>
#include <utility>

#include "pkg/db/db.h"
#include "pkg/log/log.h"

namespace sharesrv::limit {
namespace {

using Loader = cache::KeyedLoader<LimitPtr>;

// Reads a merchant's row. A missing row or an undecodable document is
// published as "no limit"; any other failure publishes nothing.
cache::LoadOutcome<LimitPtr> LoadMerchant(const std::string& mch,
                                          Loader::Clock::time_point deadline) {
  auto [row, err] = db::Engine()->QueryRow(
      db::Deadline::Until(deadline), "SELECT `conf` FROM `limit` WHERE `mch_id`=? LIMIT 1", mch);
  std::string conf;
  // Scan runs only after a successful query, and its error, including a missing row, joins the
  // query error in the branch below.
  if (!err) err = row.Scan(conf);
  if (err) {
    log::Warnw("the new limit conf has errors and the old will still be used: " + err.Text(),
               "mchID", mch);
    // A missing row is a final answer, so only other errors ask for a retry.
    return {nullptr, err, /*retry=*/!errors::Is(err, db::ErrNoRows)};
  }
  auto [lim, decode_err] = ParseLimit(conf);
  if (decode_err) {
    log::Warnw("init limit with merchant failed: " + decode_err.Text(), "mchID", mch);
    // Reading the same text again would fail the same way, so no retry is asked for.
    return {nullptr, decode_err, false};
  }
  return {std::make_shared<const Limit>(std::move(lim)), {}, false};
}

// Made on first use, never at static initialisation.
Loader& Store() {
  static Loader store(&LoadMerchant);
  return store;
}

}  // namespace

errors::Result<LimitPtr> GetLimit(std::string_view mchID) {
  auto [lim, err] = Store().Get(mchID);
  // A null record counts as not found too, so a result without an error can be dereferenced. The
  // underlying cause is replaced here and stays only in the log.
  if (err || !lim) return {nullptr, errLimitNotFound};
  return {std::move(lim), errors::Error{}};
}

errors::Error InitWithMch(std::string_view mchID) {
  return Store().Load(mchID);
}

void UpdateLimitCache(std::string_view mchID, Limit lim) {
  auto rec = std::make_shared<const Limit>(std::move(lim));
  // The old record is ignored, so an event replaces all fields and merges none. The lambda holds
  // its own reference to the new record.
  Store().Patch(
      mchID, [rec](const LimitPtr*) { return rec; }, /*if_unloaded=*/true);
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

}  // namespace sharesrv::limit
