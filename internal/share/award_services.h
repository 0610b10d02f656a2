#pragma once
// The clients the feature award handlers reach, installed once at start-up
// (after the award Redis client and the outbound RPC client are made) and
// only read afterwards.
//
//   share::SetAwardServices({.redis = rds_award.get(), .insert_sls = [&](const auto& row) {
//     return StartInsertSLS(row);   // the asynchronous "zarn.InsertSLS" call
//   }});
//
// Threads: CurrentAwardServices may be called from any thread at any time;
// a request keeps the snapshot it took for its whole run.

#include <functional>
#include <memory>

#include "libs/errors/error.h"
#include "pkg/redis/client.h"
#include "plinto/protocol/rpcdata.h"

namespace sharesrv::share {

struct AwardServices {
  // The award Redis (section `award_redis`); not owned, outlives every
  // request. Without it every claim answers System.
  redis::Client* redis = nullptr;
  // Starts the statistics call "zarn.InsertSLS" with `row` under a 3-second
  // deadline without waiting for the reply; the error of the start. Unset:
  // rows are dropped with the error entry of a failed start.
  std::function<errors::Error(const plinto::protocol::ArgSLS& row)> insert_sls;
};

void SetAwardServices(AwardServices services);
std::shared_ptr<const AwardServices> CurrentAwardServices();

}  // namespace sharesrv::share
