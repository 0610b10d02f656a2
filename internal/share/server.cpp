/*
 * Binds each Outbound member to a plain function's address, so a default-built Server reports
 * through the process clients without holding any client itself.
 */
#include "internal/share/server.h"

#include "internal/merchant/merchant.h"
#include "internal/share/award_dispatch.h"
#include "internal/share/clients/outbound.h"

namespace sharesrv::share {

Outbound DefaultOutbound() {
  return Outbound{
      .insertSLS = &insertSLS,
      .updatePromotionData = &updatePromotionData,
      .addUserRelation = &addUserRelation,
      .GetMch = &merchant::GetMch,
      .DetailRequest = &DetailRequest,
  };
}

}  // namespace sharesrv::share
