#include "internal/middleware/middleware.h"

namespace sharesrv::middleware {

web::HandlerFunc IPFilterMiddleware() {
  return [](web::Context& c) {
    if (c.Path() == "/metric") {
      // The peer is already unmapped: ::ffff:10.1.2.3 is 10.1.2.3 here.
      auto addr = c.RemotePeer().address();
      bool inside = addr.is_v4() && (addr.to_v4().to_uint() >> 24) == 10;
      if (!inside) {
        c.AbortWithStatus(404);
        return;
      }
    }
    c.Next();
  };
}

}  // namespace sharesrv::middleware
