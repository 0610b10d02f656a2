#pragma once
// The package's reads from MySQL (internal), on the default pool.

#include <string_view>
#include <vector>

#include "internal/content/store.h"
#include "libs/errors/error.h"
#include "pkg/db/deadline.h"

namespace sharesrv::content::detail {

// Every active content of the merchant related to the tag, once per active
// relation, in row order. A query or scan error comes back wrapping
// errs::NoShareContent with the driver's text, and no rows with it.
errors::Result<ContentList> getMchContents(std::string_view mch, std::string_view tag,
                                           db::Deadline deadline);

// The merchant's special channels (of one channel when it is not empty). A
// failure is also printed as one line on standard output.
errors::Result<std::vector<SpecialChannel>> readSpecialChannels(std::string_view mch,
                                                                std::string_view channel,
                                                                db::Deadline deadline);

// The region pictures of a content within kQueryTimeout; rows that do not
// scan are skipped.
errors::Result<std::vector<RegionPic>> getContentRegionPics(int32_t content_id);

}  // namespace sharesrv::content::detail
