/*
 * Supplies the set of award clients, taking an override from a shared slot when one is stored and
 * otherwise building a new set from the process clients on each call. The default set starts its
 * statistics call through StartInsertSLS, which looks the RPC client up at call time.
 */
#include "internal/share/award_services.h"

#include <atomic>
#include <chrono>

#include "internal/share/clients/clients.h"
#include "morvex/client.h"
#include "pkg/sync/shared_slot.h"
#include "plinto/rpcbody/rpc_body.h"

namespace sharesrv::share {
namespace {

using namespace std::chrono_literals;

inline constexpr errors::Node kNoClient{"share: the outbound RPC client is not made yet"};
inline constinit const errors::Error ErrNoClient{&kNoClient};

sync::SharedSlot<const AwardServices>& Override() {
  static sync::SharedSlot<const AwardServices> slot;
  return slot;
}

errors::Error StartInsertSLS(const plinto::protocol::ArgSLS& row) {
  const auto& client = Clients().morvexClient;
  if (!client) return ErrNoClient;
  plinto::RPCBody<plinto::protocol::ArgSLS> arg(row);
  auto reply = std::make_shared<plinto::RPCBody<plinto::protocol::ReplyCommon>>();
  // The reply's ownership moves into the call, since this function returns before an answer
  // arrives; second is the start's error.
  return client
      ->Go(morvex::WithTimeout(morvex::Background(), 3s), "zarn.InsertSLS", arg, std::move(reply))
      .second;
}

}  // namespace

std::shared_ptr<const AwardServices> CurrentAwardServices() {
  // Acquire pairs with the release in SetAwardServicesForTest, so a reader that sees the pointer
  // also sees the finished set.
  if (auto set = Override().load(std::memory_order_acquire)) return set;
  AwardServices svc;
  svc.redis = Clients().rdsClientAward.get();
  svc.insert_sls = StartInsertSLS;
  return std::make_shared<const AwardServices>(std::move(svc));
}

void SetAwardServicesForTest(std::optional<AwardServices> services) {
  // Storing null empties the slot, which sends later calls back to the process clients.
  Override().store(services ? std::make_shared<const AwardServices>(std::move(*services)) : nullptr,
                   std::memory_order_release);
}

}  // namespace sharesrv::share
