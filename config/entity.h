#pragma once
// The service's configuration records: the YAML document "server.yaml" of
// the configuration centre, decoded with the tag name "yaml". Absent keys
// leave zero values; there are no defaults here (the readers have them).
// Records are never changed once made current, so a reader may keep one.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libs/sarnic/unmarshal.h"

namespace sharesrv::config {

struct EntityMysql {
  std::string Addr;             // addr: host and port
  std::string UserName;         // user
  std::string Password;         // password
  std::vector<std::string> Db;  // db: the first is the default database
  int64_t MaxOpen = 0;          // max_open: applied when above 0
  int64_t MaxIdle = 0;          // max_idle: applied when above 0
};

struct EntityRedis {
  std::string Addr;         // addr: host and port
  std::string Pwd;          // password
  int64_t DB = 0;           // db
  int64_t PoolSize = 0;     // pool_size
  int64_t PoolTimeout = 0;  // pool_timeout, seconds
};

struct EntityOss {
  std::string Endpoint;      // endpoint
  std::string AccessKey;     // access_key
  std::string AccessSecret;  // access_secret
  std::string Bucket;        // bucket
  std::string Domain;        // domain
  std::string Scheme;        // scheme
};

struct EntityNacos {
  std::string NamespaceID;  // namespace_id
  std::string IP;           // ip
  int64_t Port = 0;         // port
};

struct EntityLog {
  std::string File;   // file: empty means standard output
  std::string Level;  // level
};

struct EntityKeys {
  std::string FuncEvent;        // func_event
  std::string LimitEvent;       // limit_event
  std::string ResolveImgQueue;  // resolve_img_queue
};

struct EntityPropServer {
  std::string Addr;     // addr: host
  int64_t Port = 0;     // port
  int64_t TimeOut = 0;  // timeout, seconds
};

struct EntityKafka {
  std::vector<std::string> Brokers;  // brokers
  std::string TopicStatistics;       // topic_statistics
};

struct EntityQuelt {
  std::string SrvName;  // srv_name: empty keeps "quelt_relation"
  std::string APPId;    // app_id: sent as call metadata "appid"
};

struct EntityServer {
  std::string RunMode;                                 // runmode: "debug", "release" or "test"
  std::string Name;                                    // name
  int64_t RPCPort = 0;                                 // rpc_port: 0 means no RPC server
  int64_t HTTPPort = 0;                                // http_port: 0 means no HTTP server
  int64_t BMSPort = 0;                                 // bms_port
  std::string MchSrv;                                  // mch_srv
  std::string AwardsSrv;                               // awards_srv
  std::string UCDomain;                                // uc_domain
  std::shared_ptr<const EntityMysql> Mysql;            // mysql
  std::shared_ptr<const EntityRedis> Redis;            // redis
  std::shared_ptr<const EntityRedis> AwardRedis;       // award_redis
  std::shared_ptr<const EntityOss> Oss;                // oss
  std::shared_ptr<const EntityNacos> Nacos;            // nacos
  std::shared_ptr<const EntityLog> Log;                // log
  EntityKeys Keys;                                     // keys (held by value)
  std::shared_ptr<const EntityPropServer> PropServer;  // prop_server
  std::shared_ptr<const EntityKafka> KafKa;            // kafka
  std::shared_ptr<const EntityQuelt> Quelt;            // quelt
};

// The whole decoded configuration: the namespace "server.yaml".
struct EntityConf {
  std::shared_ptr<const EntityServer> Server;
};

// Field tables for the decoder (tag name "yaml").
std::span<const sarnic::Field<EntityMysql>> SarnicFields(const EntityMysql*);
std::span<const sarnic::Field<EntityRedis>> SarnicFields(const EntityRedis*);
std::span<const sarnic::Field<EntityOss>> SarnicFields(const EntityOss*);
std::span<const sarnic::Field<EntityNacos>> SarnicFields(const EntityNacos*);
std::span<const sarnic::Field<EntityLog>> SarnicFields(const EntityLog*);
std::span<const sarnic::Field<EntityKeys>> SarnicFields(const EntityKeys*);
std::span<const sarnic::Field<EntityPropServer>> SarnicFields(const EntityPropServer*);
std::span<const sarnic::Field<EntityKafka>> SarnicFields(const EntityKafka*);
std::span<const sarnic::Field<EntityQuelt>> SarnicFields(const EntityQuelt*);
std::span<const sarnic::Field<EntityServer>> SarnicFields(const EntityServer*);
std::span<const sarnic::Field<EntityConf>> SarnicFields(const EntityConf*);

// Log forms that never show a secret: the object-storage settings as JSON
// with endpoint, bucket, domain and scheme only; the MySQL and Redis
// settings with their passwords left out.
void LogValue(std::string& out, const EntityOss& oss);
void LogValue(std::string& out, const EntityMysql& m);
void LogValue(std::string& out, const EntityRedis& r);

}  // namespace sharesrv::config
