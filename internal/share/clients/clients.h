#pragma once
// The share service's process-wide clients, made once at start-up by two
// jobs that the process entry calls in this order, before anything serves:
//
//   if (auto err = share::InitClients()) { print err; exit(2); }   // relation
//       settings, Redis "redis" and "award_redis", Kafka producer, RPC client
//   if (auto err = share::InitRegistry()) { print err; exit(2); }  // Nacos
//       registry installed process-wide
//   ...
//   share::StopClients();   // at shutdown: closes the share Redis client
//
// Every setting is read once from the current configuration. After start-up
// Clients() is only read (from any thread, without a lock) and the clients
// it holds are safe for concurrent use; nothing replaces them while the
// process lives. A client made before InitRegistry (the RPC client) reads the
// installed registry at each call, so it uses the Nacos registry too.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "libs/errors/error.h"
#include "pkg/pbjson/json.h"
#include "pkg/task/task.h"

namespace morvex {
class Client;
}
namespace sharesrv::redis {
class Client;
}
namespace sharesrv::kafka {
class SyncProducer;
}

namespace sharesrv::share {

// The JSON writer of award replies and shake slots: no HTML escaping, map
// keys unsorted.
inline constexpr pbjson::Style fastJSON = pbjson::Style::kFast;

struct ServiceClients {
  // Relation service: name, its add-friend method, the application id sent
  // as call metadata "appid" (empty without the section `quelt`).
  std::string relationSrv = "quelt_relation";
  std::string RPCAddFriend = "quelt_relation.AddFriend";
  std::string appID;
  std::shared_ptr<redis::Client> rdsClientShare;  // section `redis`
  std::shared_ptr<redis::Client> rdsClientAward;  // section `award_redis`
  // Statistics rows; none without the section `kafka` or when the brokers
  // could not be reached at start.
  std::shared_ptr<kafka::SyncProducer> producer;
  std::string topic;                             // kafka.topic_statistics
  std::shared_ptr<morvex::Client> morvexClient;  // outbound RPC calls
};

// The clients made by InitClients; the defaults above (no clients) before.
const ServiceClients& Clients();

struct ClientOptions {
  // How long the Kafka producer waits for the brokers at start, and for one
  // message's acknowledgement on each send. 0: the producer's defaults (5 s).
  std::chrono::milliseconds kafka_metadata_timeout{0};
  std::chrono::milliseconds kafka_message_timeout{0};
  // The outbound RPC client's heartbeat interval and the byte bound of each
  // of its connections' send queues. 0: the client's defaults (60 s, 4 MiB).
  std::chrono::milliseconds rpc_heartbeat_interval{0};
  size_t rpc_max_queued_bytes = 0;
  // How long a call that waits for no reply (statistics, relations) waits
  // for its connection's first dial before it is dropped as still dialling.
  // 0: the client's default (100 ms).
  std::chrono::milliseconds rpc_go_dial_wait{0};
  // The kernel's send buffer of each outbound RPC connection (SO_SNDBUF).
  // 0: the kernel's, grown on need (morvex ClientOption::SendBufferBytes).
  size_t rpc_send_buffer_bytes = 0;
  // Runtime whose event loop runs the outbound RPC client's connections and
  // serves the Kafka delivery reports; null: their own threads.
  task::Runtime* runtime = nullptr;
};

// The first start-up job. Errors (start-up must end, exit status 2): a
// missing `redis` or `award_redis` section, or a Redis server that does not
// answer PING, each after the info entry "init redis failed" with `error`.
// A Kafka producer that cannot start is logged ("init kafka producer
// failed") and left out.
errors::Error InitClients(const ClientOptions& options = {});

// The second start-up job: the Nacos registry of the section `nacos`,
// installed as the registry of every RPC client and server. Errors: a
// missing section, or the registry's own.
errors::Error InitRegistry();

// Closes the share Redis client (the others end with the process).
void StopClients();

// Drops every client made (tests only; nothing may use them meanwhile).
void ResetClientsForTest();

}  // namespace sharesrv::share
