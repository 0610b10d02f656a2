#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/domain/meta_data.h"
#include "internal/errs/errs.h"
#include "internal/utils/cachekey.h"
#include "pkg/cache/keyed_loader.h"
#include "pkg/db/db.h"

namespace sharesrv::domain {
namespace {

using detail::MeteData;

// One merchant's domain lists by key (app, channel, region, used). The map
// is fixed once published; only the records' rotation changes. A request
// key that has no list of its own is resolved through the fallback chain on
// every call instead of being remembered, so the cache holds only the keys
// of the merchant's rows, whatever keys clients ask for.
struct MerchantDomains {
  std::unordered_map<std::string, std::shared_ptr<MeteData>> lists;

  // Writes the key into `out`, replacing what it held.
  static void KeyInto(std::string& out, std::string_view app, std::string_view channel,
                      int32_t region, int8_t used) {
    out.clear();
    utils::AppendCacheKey(out, {app, channel, std::to_string(region), std::to_string(used)});
  }
  static std::string Key(std::string_view app, std::string_view channel, int32_t region,
                         int8_t used) {
    std::string out;
    KeyInto(out, app, channel, region, used);
    return out;
  }
  // `scratch` holds the key afterwards; one buffer serves a request's
  // whole fallback chain.
  MeteData* Find(std::string& scratch, std::string_view app, std::string_view channel,
                 int32_t region, int8_t used) const {
    KeyInto(scratch, app, channel, region, used);
    auto it = lists.find(scratch);
    return it == lists.end() ? nullptr : it->second.get();
  }
};

using Clock = std::chrono::steady_clock;
using Loader = cache::KeyedLoader<std::shared_ptr<const MerchantDomains>>;

// The merchant's active domains in row order.
errors::Result<std::vector<Domain>> getDomains(std::string_view mch, db::Deadline deadline) {
  auto [rows, err] = db::Engine()->Query(
      deadline,
      "SELECT `url`, `region`, `app_id`, `channel_id`, `type`, `used` FROM domain WHERE "
      "`mch_id`=? AND `status`=1 AND `url`!=''",
      mch);
  if (err) return {{}, err};
  std::vector<Domain> out;
  out.reserve(rows.size() > 100 ? rows.size() : 100);
  for (const auto& row : rows) {
    Domain d;
    if (auto scan_err = row.Scan(d.URL, d.Region, d.AppID, d.ChannelID, d.Type, d.Used)) {
      return {{}, scan_err};
    }
    out.push_back(std::move(d));
  }
  return {std::move(out), errors::Error{}};
}

// Reads a merchant's lists. A failure publishes nothing: the merchant is read
// again by a later call (once the back-off passed).
cache::LoadOutcome<std::shared_ptr<const MerchantDomains>> loadDomain(const std::string& mch,
                                                                      Clock::time_point deadline) {
  auto [rows, err] = getDomains(mch, db::Deadline::Until(deadline));
  if (err) return {nullptr, errors::Wrap(errs::NoDomain, err.Text()), true};
  auto merchant = std::make_shared<MerchantDomains>();
  const auto made = time::Now();
  for (auto& d : rows) {
    auto& list = merchant->lists[MerchantDomains::Key(d.AppID, d.ChannelID, d.Region, d.Used)];
    if (!list) list = std::make_shared<MeteData>(made);
    list->Add(std::move(d.URL));
  }
  return {std::move(merchant), {}, false};
}

// Made on first use, never at static initialisation. Keyed by merchant id.
Loader& Store() {
  static Loader store(&loadDomain);
  return store;
}

// The record for a request: its own key's, else the first of the fallback
// keys, else none (NoDomain).
//
// Nothing found is remembered: no "no domain" entry is stored under the
// asked key, so a later request whose chain passes that key goes on to its
// next fallback and an answer never depends on what was asked before (a
// stored entry would stop such a chain early, and one per key asked would
// let clients grow the cache without a bound). Likewise a merchant whose
// load failed is read again by a later call once the back-off has passed,
// rather than answering NoDomain until its next domain event.
errors::Result<MeteData*> tryGetDomain(const MerchantDomains& m, std::string_view app,
                                       std::string_view channel, int32_t region, int8_t used) {
  std::string key;
  if (auto* own = m.Find(key, app, channel, region, used)) return {own, {}};
  if (app.empty() && channel.empty() && region == 0) return {nullptr, errs::NoDomain};

  // The asked key itself was tried first: equal parts make equal keys.
  auto fits = [&](std::string_view a, std::string_view ch, int32_t r) -> MeteData* {
    if (a == app && ch == channel && r == region) return nullptr;
    return m.Find(key, a, ch, r, used);
  };
  // The coarser levels of a six-digit (or longer) region, nearest first.
  int32_t w = region;
  for (int32_t d : {100, 10000, 1000000}) {
    if (w < 100000) break;
    if (w % d == 0) continue;
    const int32_t t = w / d * d;
    if (auto* found = fits(app, channel, t)) return {found, {}};
    w = t;
  }
  struct Try {
    std::string_view app, channel;
    int32_t region;
  };
  const Try tries[] = {
      {app, channel, 0}, {app, "", w}, {"", channel, w}, {app, "", 0}, {"", "", w}, {"", "", 0},
  };
  for (const auto& t : tries) {
    if (auto* found = fits(t.app, t.channel, t.region)) return {found, {}};
  }
  return {nullptr, errs::NoDomain};
}

}  // namespace

errors::Result<std::string> SelectDomain(std::string_view mch, std::string_view app,
                                         std::string_view channel, int32_t region, int8_t used,
                                         std::optional<int32_t> type, std::optional<int32_t> loop) {
  const int32_t rotation = type.value_or(Robin);
  const int32_t times = loop && *loop > 0 ? *loop : defaultRobinTimes;
  auto [merchant, err] = Store().Get(mch);
  if (err) return {{}, err};
  auto [record, miss] = tryGetDomain(*merchant, app, channel, region, used);
  if (miss) return {{}, miss};
  return {record->Use(rotation, times, time::Now()), errors::Error{}};
}

void Reset(std::string_view mch) {
  Store().Drop(mch);
}

void ResetAll() {
  Store().DropAll();
}

void SetLoadOptions(const cache::LoaderOptions& opt) {
  Store().SetOptions(opt);
}

}  // namespace sharesrv::domain
