#pragma once
// The limit of every merchant, loaded from table `limit` on the merchant's
// first use and kept for the life of the process; limit change events
// replace it whole.
//
//   auto [lim, err] = limit::GetLimit(mch);   // err: errLimitNotFound
//   int64_t level = lim->Level(fusc);
//
// A merchant's first load is exclusive: concurrent callers wait for it and
// share its outcome. A merchant without a row, or whose document does not
// decode, is remembered as having no limit and is not queried again. A
// passing failure (a lost connection, a time-out) publishes nothing: the
// callers get errLimitNotFound, and the next read is tried after a back-off.
// Thread-safe; lookups of a loaded merchant take a shared lock.

#include <memory>
#include <string_view>

#include "internal/limit/limit.h"
#include "libs/errors/error.h"
#include "pkg/cache/keyed_loader.h"

namespace sharesrv::limit {

inline constexpr errors::Node kLimitNotFoundNode{"the merchant limit not be found"};
// The merchant has no limit, or it could not be read.
inline constinit const errors::Error errLimitNotFound{&kLimitNotFoundNode};

// Records are shared read-only between requests; a change stores a new one.
using LimitPtr = std::shared_ptr<const Limit>;

// The merchant's limit, loading it first when needed; errLimitNotFound.
errors::Result<LimitPtr> GetLimit(std::string_view mchID);

// Reads the merchant's row now and publishes the outcome (joining a load
// that runs already): the query error, the "no rows" error or the decode
// error, each also logged as a warning.
errors::Error InitWithMch(std::string_view mchID);

// A limit event: stores the record, for a merchant never loaded too. When
// the merchant's load is running, the record is stored after the load and
// wins over the row it read.
void UpdateLimitCache(std::string_view mchID, Limit lim);

// Forgets a merchant's limit (or every merchant's), so the next lookup reads
// the table again; for a change-event channel that lost events.
void DropMerchant(std::string_view mchID);
void DropAll();

// Load time limit and back-off (start-up and tests); see LoaderOptions.
void SetLoadOptions(cache::LoaderOptions opt);

}  // namespace sharesrv::limit
