#pragma once
// The package's reads from MySQL (internal). Each runs on the default pool
// within kQueryTimeout.

#include <string_view>
#include <vector>

#include "internal/content/store.h"
#include "libs/errors/error.h"

namespace sharesrv::content::detail {

// Every active content of the merchant related to the tag, once per active
// relation, in row order. A query or scan error comes back wrapping
// errs::NoShareContent with the driver's text, and no rows with it.
errors::Result<ContentList> getMchContents(std::string_view mch, std::string_view tag);

// The region pictures of a content; rows that do not scan are skipped.
errors::Result<std::vector<RegionPic>> getContentRegionPics(int32_t content_id);

}  // namespace sharesrv::content::detail
