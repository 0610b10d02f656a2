#pragma once
// The clients the feature award handlers reach: the award Redis client and
// the start of the "lucky_shake" statistics call. By default they are the
// process-wide clients made at start-up (clients/clients.h); tests may put
// others in their place.
//
//   auto svc = share::CurrentAwardServices();
//   if (!svc->redis) ... not set up ...
//
// Threads: CurrentAwardServices may be called from any thread at any time;
// a request keeps the snapshot it took for its whole run.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/errors/error.h"
#include "pkg/redis/client.h"
#include "plinto/protocol/rpcdata.h"

namespace sharesrv::share {

struct AwardServices {
  // The award Redis (section `award_redis`); outlives every request. Without
  // it every claim answers System.
  redis::Client* redis = nullptr;
  // Starts the statistics call "zarn.InsertSLS" with `row` under a 3-second
  // deadline without waiting for the reply; the error of the start. The row
  // goes to the platform service only, never to Kafka.
  std::function<errors::Error(const plinto::protocol::ArgSLS& row)> insert_sls;
  // How long a claim whose outcome is unknown (a time-out) is settled, and a
  // restore of unknown outcome repeated, before the request gives up with an
  // error entry. Default: 5 s, which outlasts a stall of a few seconds after
  // the client's own read time-out.
  std::chrono::milliseconds settle_within{5000};
  // The token of one claim: 32 hexadecimal digits from the secure random
  // source (empty: none to be had, and the claim is not made). Default:
  // utils::UUID.
  std::function<std::string()> new_token;
  // Called after the amount is read and before each claim script is sent;
  // tests stall the server there. Default: none.
  std::function<void()> before_claim;
};

// The services in force: those set for a test, else the process clients.
std::shared_ptr<const AwardServices> CurrentAwardServices();

// Puts `services` in place of the process clients; none restores them.
// Tests only.
void SetAwardServicesForTest(std::optional<AwardServices> services);

}  // namespace sharesrv::share
