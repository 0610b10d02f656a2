#pragma once
// Steps of content selection shared by the plain and the self selection
// (internal).

#include <optional>
#include <string_view>

#include "internal/content/store.h"

namespace sharesrv::content::detail {

// The merchant's contents of the tag: from the cache, else read once (one
// read at a time per merchant and tag; concurrent callers share it) and
// published whole. A failed read publishes nothing, so a later call reads
// again.
TagResult loadContents(std::string_view mch, std::string_view tag);

// One selection without fallbacks: errs::NoShareContent when nothing
// qualifies, the load error when the contents cannot be read.
errors::Result<Content> trySelectContent(std::string_view mch, std::string_view app,
                                         std::string_view channel, std::string_view tag,
                                         int32_t region, std::optional<int32_t> round);

}  // namespace sharesrv::content::detail
