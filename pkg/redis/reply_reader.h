#pragma once
// Replies built straight by hiredis's protocol reader: the reader calls back
// for every value it parses, and the callbacks fill a Reply in place, so a
// reply costs no hiredis objects and no second copy of its strings.
//
// The top value of each reply goes into a slot the owner provides; arrays
// grow as their elements arrive, so the memory a reply takes follows the
// bytes received, never a length the peer announced.

#include <hiredis/read.h>

#include "pkg/redis/reply.h"

namespace sharesrv::redis {

// Makes `reader` build Reply values, the top one into `*slot`. Call before
// the reader is fed; `*slot` must outlive the reader, which frees a partial
// reply into it. A reply the reader returns is `slot` itself: move the value
// out before asking for the next one.
void BuildRepliesInto(redisReader* reader, Reply* slot);

}  // namespace sharesrv::redis
