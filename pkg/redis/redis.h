#pragma once
// The Redis client package: Init and Client (client.h), subscriptions
// (subscriber.h), replies (reply.h) and the errors compared by identity
// (errors.h).

#include "pkg/redis/client.h"
#include "pkg/redis/errors.h"
#include "pkg/redis/options.h"
#include "pkg/redis/reply.h"
#include "pkg/redis/subscriber.h"
