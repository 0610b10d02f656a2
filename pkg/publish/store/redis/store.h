#pragma once
// The Redis implementation of the event store: PUBLISH of the encoded event,
// one SUBSCRIBE connection per watched channel (re-dialled and subscribed
// again when lost). A payload is logged when it arrives.

#include <memory>

#include "pkg/publish/publish.h"

namespace sharesrv::publish::redisstore {

// A new, undialled store.
std::shared_ptr<Store> New();

}  // namespace sharesrv::publish::redisstore
