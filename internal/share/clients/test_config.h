#pragma once
// Test helper: makes a service configuration current from a few sections.

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"

namespace sharesrv::share::testcfg {

struct Sections {
  std::shared_ptr<config::EntityRedis> redis, award_redis;
  std::shared_ptr<config::EntityKafka> kafka;
  std::shared_ptr<config::EntityQuelt> quelt;
  std::shared_ptr<config::EntityNacos> nacos;
  std::string mch_srv;
};

inline std::shared_ptr<config::EntityRedis> Redis(const std::string& addr, const std::string& pwd) {
  auto r = std::make_shared<config::EntityRedis>();
  r->Addr = addr;
  r->Pwd = pwd;
  r->PoolSize = 4;
  r->PoolTimeout = 1;
  return r;
}

// Loads the sections as the current configuration (log to standard output
// at the debug level).
inline errors::Error Load(const Sections& s) {
  auto server = std::make_shared<config::EntityServer>();
  auto log = std::make_shared<config::EntityLog>();
  log->Level = "debug";
  server->Log = log;
  server->Redis = s.redis;
  server->AwardRedis = s.award_redis;
  server->KafKa = s.kafka;
  server->Quelt = s.quelt;
  server->Nacos = s.nacos;
  server->MchSrv = s.mch_srv;
  config::EntityConf conf;
  conf.Server = server;
  return config::LoadConfig(conf);
}

}  // namespace sharesrv::share::testcfg
