/*
 * Keeps the service's current configuration record in one process-wide slot and replaces it whole.
 * Init and OnChange each decode a fresh EntityConf and hand it to LoadConfig, which checks it,
 * sets up the logger and only then publishes the record. The value and section getters read
 * through Load, which substitutes an empty record when the slot holds none, so they need no null
 * check.
 */
#include "config/config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "libs/sarnic/client.h"
#include "pkg/log/log.h"
#include "pkg/sync/shared_slot.h"

namespace sharesrv::config {
namespace {

// The slot is built on the first call, so a getter used during another file's static
// initialisation still finds it constructed.
sync::SharedSlot<const EntityServer>& Store() {
  static sync::SharedSlot<const EntityServer> store;
  return store;
}

const EntityServer& Empty() {
  static const EntityServer empty;
  return empty;
}

// The current record, or an empty one before the first load.
std::shared_ptr<const EntityServer> Load() {
  auto s = Store().load(std::memory_order_acquire);
  if (s) return s;
  // The aliasing constructor joins an empty owner to the address of the static record: the pointer
  // tests true but owns nothing, so dropping it never deletes Empty()'s object.
  return std::shared_ptr<const EntityServer>(std::shared_ptr<const EntityServer>(), &Empty());
}

void PrintLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The namespace of the service's document.
constexpr const char* kNamespace = "server.yaml";

// A document that does not parse decodes to an empty record (the
// configuration client leaves it at that), which shows only as a missing
// section; the parser's message and position say why.
errors::Error WithParseError(errors::Error err) {
  if (!err) return err;
  auto why = sarnic::ContentError(kNamespace);
  if (!why) return err;
  return errors::Wrapf(why, "{}: {} does not parse", err.Text(), kNamespace);
}

}  // namespace

std::string RunMode() {
  // The temporary pointer lives to the end of the statement, so the string is copied while its
  // record cannot be freed.
  return Load()->RunMode;
}
std::string GetName() {
  return Load()->Name;
}
int64_t GetRPCPort() {
  return Load()->RPCPort;
}
int64_t HTTPPort() {
  return Load()->HTTPPort;
}
std::string GetMchSrvName() {
  return Load()->MchSrv;
}
std::shared_ptr<const EntityMysql> GetMysql() {
  return Load()->Mysql;
}
std::shared_ptr<const EntityRedis> GetRedis() {
  return Load()->Redis;
}
std::shared_ptr<const EntityRedis> GetAwardRedisConf() {
  return Load()->AwardRedis;
}
std::shared_ptr<const EntityNacos> GetNacos() {
  return Load()->Nacos;
}
EntityKeys GetKeys() {
  return Load()->Keys;
}
std::shared_ptr<const EntityPropServer> GetPropServer() {
  return Load()->PropServer;
}
std::shared_ptr<const EntityKafka> GetKafka() {
  return Load()->KafKa;
}
std::shared_ptr<const EntityQuelt> GetQuelt() {
  return Load()->Quelt;
}
std::shared_ptr<const EntityServer> Current() {
  return Store().load(std::memory_order_acquire);
}

const char* MissingSection(const EntityServer* server) {
  if (server == nullptr || !server->Log) return "log";
  if (!server->Mysql) return "mysql";
  if (!server->Redis) return "redis";
  if (!server->AwardRedis) return "award_redis";
  if (!server->Nacos) return "nacos";
  return nullptr;
}

errors::Error LoadConfig(const EntityConf& conf) {
  if (!conf.Server) return errors::New("configuration has no server.yaml document");
  if (!conf.Server->Log) return errors::New("configuration has no log section");
  // Must come before the store: a level the logger refuses then ends the load with the old record
  // still published.
  if (auto err = log::Init(conf.Server->Log->File, conf.Server->Log->Level)) {
    return errors::Wrap(err, "init log failed");
  }
  // Release pairs with the acquire in Load, so a reader that sees the new pointer also sees the
  // finished record behind it.
  Store().store(conf.Server, std::memory_order_release);
  return {};
}

errors::Error Init(const sarnic::Options& options) {
  EntityConf conf;
  if (auto err = sarnic::StartAndUnmarshal(conf, options)) return err;
  sarnic::OnConfigChange(&OnChange);
  return WithParseError(LoadConfig(conf));
}

void MustInit(const sarnic::Options& options) {
  if (auto err = Init(options)) {
    std::string text = err.Text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(1);
  }
}

void OnChange(const sarnic::ChangeEvent&) {
  EntityConf conf;
  errors::Error err = sarnic::Unmarshal(conf);
  // A document that fails to decode never reaches LoadConfig, so a half-filled conf is not
  // published.
  if (!err) err = WithParseError(LoadConfig(conf));
  if (err) PrintLine("fail to update cfg,err " + err.Text());
}

void ResetForTest() {
  Store().store(nullptr);
}

}  // namespace sharesrv::config
