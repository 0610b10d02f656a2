/*
 * Builds the process-wide set of clients from the current configuration and hands it out by
 * reference. InitClients fills a local set in steps: relation names, the two Redis clients, then
 * the optional Kafka producer and the RPC client, and moves the whole set into the one shared
 * object at the end. A failing Redis step returns before that move, while a failing producer is
 * merely left out. InitRegistry is separate and touches just the RPC library's registry. The
 * shared object has no lock, so start-up must finish before request threads read it.
 */
#include "internal/share/clients/clients.h"

#include "config/config.h"
#include "morvex/client.h"
#include "morvex/registry.h"
#include "morvex/registry/nacos/registry.h"
#include "pkg/kafka/kafka.h"
#include "pkg/log/log.h"
#include "pkg/redis/redis.h"

namespace sharesrv::share {
namespace {

// Written only by the start-up jobs (and tests), before any request.
ServiceClients& Current() {
  static ServiceClients* clients = new ServiceClients();  // lives as long as the process
  return *clients;
}

errors::Result<std::shared_ptr<redis::Client>> InitRedis(
    const char* section, const std::shared_ptr<const config::EntityRedis>& conf) {
  if (!conf) {
    auto err = errors::Errorf("configuration section {} is missing", section);
    // Fatalw does not end the process here: the error goes back to the caller, which has to stop
    // the start-up.
    log::Fatalw("init redis failed", "error", err);
    return {nullptr, err};
  }
  auto [client, err] =
      redis::Init(conf->Addr, conf->Pwd, static_cast<int>(conf->DB),
                  static_cast<int>(conf->PoolSize), static_cast<int>(conf->PoolTimeout));
  if (err) {
    log::Fatalw("init redis failed", "error", err);
    // A client that comes back together with an error is closed here, because the caller receives
    // nullptr and could not do it.
    if (client) client->Close();
    return {nullptr, err};
  }
  return {std::shared_ptr<redis::Client>(std::move(client)), {}};
}

void InitProducer(const ClientOptions& options, ServiceClients& out) {
  auto section = config::GetKafka();
  if (!section) return;
  kafka::Config cfg;
  cfg.version = "0.10.0.0";
  cfg.partitioner = kafka::Partitioner::Random;
  cfg.return_successes = true;
  cfg.metadata_timeout = options.kafka_metadata_timeout;
  cfg.message_timeout = options.kafka_message_timeout;
  cfg.runtime = options.runtime;
  auto [producer, err] = kafka::NewSyncProducer(section->Brokers, cfg);
  if (err) {
    log::Errorw("init kafka producer failed", "error", err);
    return;
  }
  out.producer = std::move(producer);
  // Set together with the producer, so the topic stays empty when no producer could be started.
  out.topic = section->TopicStatistics;
}

}  // namespace

const ServiceClients& Clients() {
  return Current();
}

errors::Error InitClients(const ClientOptions& options) {
  ServiceClients made;
  if (auto quelt = config::GetQuelt()) {
    if (!quelt->SrvName.empty()) made.relationSrv = quelt->SrvName;
    made.appID = quelt->APPId;
  }
  // Joined after the override above: srv_name "friends" gives "friends.AddFriend", an empty one
  // keeps "quelt_relation.AddFriend".
  made.RPCAddFriend = made.relationSrv + ".AddFriend";

  auto [share_redis, err] = InitRedis("redis", config::GetRedis());
  if (err) return err;
  made.rdsClientShare = std::move(share_redis);
  auto [award_redis, aerr] = InitRedis("award_redis", config::GetAwardRedisConf());
  if (aerr) {
    made.rdsClientShare->Close();
    return aerr;
  }
  made.rdsClientAward = std::move(award_redis);

  InitProducer(options, made);
  made.morvexClient = std::make_shared<morvex::Client>(morvex::ClientOption{
      .MaxQueuedBytes = options.rpc_max_queued_bytes,
      .HeartbeatInterval = options.rpc_heartbeat_interval,
      .GoDialWait = options.rpc_go_dial_wait,
      .SendBufferBytes = options.rpc_send_buffer_bytes,
      .Runtime = options.runtime,
  });
  Current() = std::move(made);
  return {};
}

errors::Error InitRegistry() {
  auto nacos = config::GetNacos();
  if (!nacos) return errors::New("configuration section nacos is missing");
  auto [registry, err] = morvex::nacos::NewRegistryWithDefaultConfig(
      nacos->NamespaceID, nacos->IP, static_cast<uint64_t>(nacos->Port));
  if (err) return err;
  morvex::RegisterRegistry(registry);
  return {};
}

void StopClients() {
  if (Current().rdsClientShare) Current().rdsClientShare->Close();
}

void ResetClientsForTest() {
  ServiceClients old = std::move(Current());
  // A moved-from set has unspecified strings, so a new one is assigned to bring back the default
  // relation names before the old clients are closed.
  Current() = ServiceClients();
  if (old.morvexClient) old.morvexClient->Close();
  if (old.producer) old.producer->Close();
  for (auto& r : {old.rdsClientShare, old.rdsClientAward}) {
    if (r) r->Close();
  }
}

}  // namespace sharesrv::share
