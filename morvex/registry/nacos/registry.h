#pragma once
// The registry backed by a Nacos naming service (HTTP open API v1).
//
//   auto [reg, err] = morvex::nacos::NewRegistryWithDefaultConfig(ns, "10.0.0.2", 8848);
//   if (err) return err;
//   morvex::RegisterRegistry(reg);
//
// Register announces "ip:port" of a server (weight 10, enabled, healthy,
// ephemeral; kept alive by heartbeats) and Deregister withdraws it.
// GetServices lists the enabled, healthy instances of a service: the first
// lookup asks Nacos (concurrent first lookups share that one request) and
// subscribes to changes; later lookups read the cached list, which changes
// replace whole. A service Nacos does not know is an empty list, cached and
// watched like any other. When the first lookup fails (Nacos down) the
// result is empty and the next lookup asks again; once a list is cached, a
// failed poll keeps it.
//
// Threads: every operation may be called from any task or thread; lookups
// after the first take a shared lock only. A first lookup's request runs on
// a thread of the registry's own (one per service being looked up, ending
// with its request); its callers wait for it, a task suspended and a plain
// thread blocked, no longer than the request's bound. Stop ends the change
// updates (the lists stay as they are) and joins the poll thread with a
// bound; heartbeats go on until Deregister or destruction. Destruction
// aborts first lookups under way and waits for their threads with a bound.

#include <memory>
#include <string>
#include <vector>

#include "libs/errors/error.h"
#include "morvex/registry.h"
#include "morvex/registry/nacos/naming.h"

namespace morvex::nacos {

// A registry with request time-out 10000 ms, the given namespace id and one
// server at serverAddr:serverPort with the context path "/nacos".
errors::Result<std::shared_ptr<morvex::Registry>> NewRegistryWithDefaultConfig(
    const std::string& namespaceId, const std::string& serverAddr, uint64_t serverPort);

// A registry over a naming client made from these settings; the client's
// failure is returned unchanged.
errors::Result<std::shared_ptr<morvex::Registry>> NewRegistry(
    ClientConfig clientConfig, std::vector<ServerConfig> serverConfigs);

// "ip:port" split at every ":": exactly two parts give the IP and the port
// read as a decimal unsigned number (0 when it is not one); else "" and 0.
struct Addr {
  std::string ip;
  uint64_t port = 0;
};
Addr ParseAddr(const std::string& addr);

}  // namespace morvex::nacos
