/*
 * Answers preflights before the signature check is reached, and sets the headers ahead of Next so
 * that refusals by later steps carry them too, unless X-CROS is present.
 */
#include "internal/middleware/middleware.h"

namespace sharesrv::middleware {

web::HandlerFunc MiddleCors() {
  return [](web::Context& c) {
    if (c.Header("X-CROS").empty()) {
      c.SetHeader("Access-Control-Allow-Origin", "*");
      c.SetHeader("Access-Control-Allow-Headers",
                  "Origin,Content-Length,Content-Type,X-SIGN,X-MCH-ID,X-OPENID,X-REQ-ID");
      c.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
      if (c.Method() == "OPTIONS") {
        c.AbortWithStatus(204);
        return;
      }
    }
    c.Next();
  };
}

}  // namespace sharesrv::middleware
