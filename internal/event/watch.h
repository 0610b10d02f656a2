#pragma once
// The five watchers of the change channels. Start-up dials the store
// (DialStore; a failure ends the process with status 1), sets the channel
// names (ConfigureChannels) and, once the MySQL pools are open, starts the
// watchers; shutdown stops them.
//
// Each watcher runs on a thread of its own: it subscribes (again and again,
// with a pause, while the store refuses), then waits for shutdown while the
// subscription delivers events one at a time. A lost Redis connection is
// re-dialled and the channel subscribed again; since events of the gap are
// lost, the caches the channel governs are dropped then (and the award map
// rebuilt for function points), so no stale rule outlives it. A first
// subscription that succeeds only after refusals is a gap too: the caches
// are dropped once it is confirmed. A failure inside one event's handling is
// logged and the watcher goes on.

#include <chrono>
#include <functional>
#include <memory>

#include "config/entity.h"
#include "libs/errors/error.h"
#include "pkg/publish/publish.h"

namespace sharesrv::event {

// Binds the Redis store and dials it with the configuration's redis section.
errors::Error DialStore(const config::EntityRedis& redis);

struct WatchOptions {
  // Pause after a refused subscription, doubling up to max_retry.
  std::chrono::milliseconds first_retry{500};
  std::chrono::milliseconds max_retry{std::chrono::seconds(30)};
};

// Starts the five watchers on the bound store; returns at once.
void WatchEvent(const WatchOptions& opts = {});
// Stops the watchers and waits for their threads.
void StopWatch();

// What a watcher does on a reconnect, by channel (for tests).
void DropAfterGap(std::string_view channel);

}  // namespace sharesrv::event
