#pragma once
// The function points of every merchant, loaded from table `func` on the
// merchant's first use and kept for the life of the process; function-point
// change events replace or remove single points.
//
//   auto [conf, err] = funcpoint::GetFunc(mch, "settle", constant::SystemPlatformIOS);
//   if (errors::Is(err, funcpoint::ErrPlatformDisable)) ...
//
// A merchant's first load is exclusive: concurrent callers wait for it and
// share its outcome. The merchant's points are published only after its rows
// were read; after a failed read (a lost connection, a time-out) it stays
// unloaded, the callers get ErrFuncNotFound, and the next read is tried
// after a back-off. A row whose document does not decode is skipped with a
// warning. Thread-safe; lookups of a loaded merchant take a shared lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/funcpoint/func_conf.h"
#include "libs/errors/error.h"
#include "pkg/cache/keyed_loader.h"

namespace sharesrv::funcpoint {

inline constexpr errors::Node kPlatformDisableNode{"func disable in the platform"};
inline constexpr errors::Node kFuncNotFoundNode{"func not be found"};
inline constexpr errors::Node kMchNotFoundNode{"merchant func not be found"};
// The point exists but not for the request's platform.
inline constinit const errors::Error ErrPlatformDisable{&kPlatformDisableNode};
// No such point, or the merchant's points could not be read.
inline constinit const errors::Error ErrFuncNotFound{&kFuncNotFoundNode};
// Defined for callers; nothing here returns it.
inline constinit const errors::Error ErrMchNotFound{&kMchNotFoundNode};

// Records are shared read-only between requests; a change stores a new one.
using FuncConfPtr = std::shared_ptr<const FuncConf>;
// One merchant's points by tag.
using TagMap = std::map<std::string, FuncConfPtr, std::less<>>;

// The point of merchant and tag when its platform mask shares a bit with
// `platform`; ErrFuncNotFound or ErrPlatformDisable. Loads the merchant
// first when needed.
errors::Result<FuncConfPtr> GetFunc(std::string_view mchID, std::string_view funcTag,
                                    int32_t platform);

// All points of a merchant (loading it first when needed); ErrFuncNotFound
// when its rows could not be read.
errors::Result<std::shared_ptr<const TagMap>> GetMerchantFuncs(std::string_view mchID);

// A function-point event: stores `conf` under the tag, or removes the tag.
// A merchant whose load is running gets the change after the load publishes;
// a merchant never loaded stays unloaded (its next load reads the change
// from the table), so it never ends up with only the evented point.
void UpdateFunc(std::string_view mchID, std::string_view funcTag, FuncConf conf);
void DeleteFunc(std::string_view mchID, std::string_view funcTag);

// Publishes a merchant's whole set of points, read elsewhere, in place of
// what is stored (a running load's rows are replaced too).
void StoreMerchant(std::string_view mchID, TagMap tags);

// Forgets a merchant's points (or every merchant's), so the next lookup
// reads the table again; for a change-event channel that lost events.
void DropMerchant(std::string_view mchID);
void DropAll();

// Load time limit and back-off (start-up and tests); see LoaderOptions.
void SetLoadOptions(cache::LoaderOptions opt);

}  // namespace sharesrv::funcpoint
