/*
 * Ties the configuration records to their YAML keys and gives three of them a log form. Each
 * constexpr table pairs a record's members with their keys under the "yaml" tag, and the
 * SarnicFields overloads hand the tables to the decoder, one for each record type. The LogValue
 * overloads write JSON piece by piece and leave out passwords and access keys. A new member needs
 * an entry in its table to be filled, and one in LogValue only if it may appear in logs.
 */
#include "config/entity.h"

#include "pkg/json/quote.h"

namespace sharesrv::config {

using sarnic::Bind;
using sarnic::Field;

namespace {

// The first string is the name that error texts use, the second the key in the document. They can
// differ, as with UserName and user. A numeric password is reported as "field
// Server.Mysql.Password: want text, got integer".
constexpr Field<EntityMysql> kMysql[] = {
    Bind<&EntityMysql::Addr>("Addr", {{"yaml", "addr"}}),
    Bind<&EntityMysql::UserName>("UserName", {{"yaml", "user"}}),
    Bind<&EntityMysql::Password>("Password", {{"yaml", "password"}}),
    Bind<&EntityMysql::Db>("Db", {{"yaml", "db"}}),
    Bind<&EntityMysql::MaxOpen>("MaxOpen", {{"yaml", "max_open"}}),
    Bind<&EntityMysql::MaxIdle>("MaxIdle", {{"yaml", "max_idle"}}),
};

// Serves both the redis and the award_redis section, so a key added here is accepted in either.
constexpr Field<EntityRedis> kRedis[] = {
    Bind<&EntityRedis::Addr>("Addr", {{"yaml", "addr"}}),
    Bind<&EntityRedis::Pwd>("Pwd", {{"yaml", "password"}}),
    Bind<&EntityRedis::DB>("DB", {{"yaml", "db"}}),
    Bind<&EntityRedis::PoolSize>("PoolSize", {{"yaml", "pool_size"}}),
    Bind<&EntityRedis::PoolTimeout>("PoolTimeout", {{"yaml", "pool_timeout"}}),
};

constexpr Field<EntityOss> kOss[] = {
    Bind<&EntityOss::Endpoint>("Endpoint", {{"yaml", "endpoint"}}),
    Bind<&EntityOss::AccessKey>("AccessKey", {{"yaml", "access_key"}}),
    Bind<&EntityOss::AccessSecret>("AccessSecret", {{"yaml", "access_secret"}}),
    Bind<&EntityOss::Bucket>("Bucket", {{"yaml", "bucket"}}),
    Bind<&EntityOss::Domain>("Domain", {{"yaml", "domain"}}),
    Bind<&EntityOss::Scheme>("Scheme", {{"yaml", "scheme"}}),
};

constexpr Field<EntityNacos> kNacos[] = {
    Bind<&EntityNacos::NamespaceID>("NamespaceID", {{"yaml", "namespace_id"}}),
    Bind<&EntityNacos::IP>("IP", {{"yaml", "ip"}}),
    Bind<&EntityNacos::Port>("Port", {{"yaml", "port"}}),
};

constexpr Field<EntityLog> kLog[] = {
    Bind<&EntityLog::File>("File", {{"yaml", "file"}}),
    Bind<&EntityLog::Level>("Level", {{"yaml", "level"}}),
};

// EntityServer holds this record by value, so a document without keys yields empty strings rather
// than a null section.
constexpr Field<EntityKeys> kKeys[] = {
    Bind<&EntityKeys::FuncEvent>("FuncEvent", {{"yaml", "func_event"}}),
    Bind<&EntityKeys::LimitEvent>("LimitEvent", {{"yaml", "limit_event"}}),
    Bind<&EntityKeys::ResolveImgQueue>("ResolveImgQueue", {{"yaml", "resolve_img_queue"}}),
};

constexpr Field<EntityPropServer> kPropServer[] = {
    Bind<&EntityPropServer::Addr>("Addr", {{"yaml", "addr"}}),
    Bind<&EntityPropServer::Port>("Port", {{"yaml", "port"}}),
    Bind<&EntityPropServer::TimeOut>("TimeOut", {{"yaml", "timeout"}}),
};

constexpr Field<EntityKafka> kKafka[] = {
    Bind<&EntityKafka::Brokers>("Brokers", {{"yaml", "brokers"}}),
    Bind<&EntityKafka::TopicStatistics>("TopicStatistics", {{"yaml", "topic_statistics"}}),
};

constexpr Field<EntityQuelt> kQuelt[] = {
    Bind<&EntityQuelt::SrvName>("SrvName", {{"yaml", "srv_name"}}),
    Bind<&EntityQuelt::APPId>("APPId", {{"yaml", "app_id"}}),
};

// The names form the start of error paths, so they keep the members' spelling: a bad broker list
// is reported under Server.KafKa.Brokers although its key is kafka.
constexpr Field<EntityServer> kServer[] = {
    Bind<&EntityServer::RunMode>("RunMode", {{"yaml", "runmode"}}),
    Bind<&EntityServer::Name>("Name", {{"yaml", "name"}}),
    Bind<&EntityServer::RPCPort>("RPCPort", {{"yaml", "rpc_port"}}),
    Bind<&EntityServer::HTTPPort>("HTTPPort", {{"yaml", "http_port"}}),
    Bind<&EntityServer::BMSPort>("BMSPort", {{"yaml", "bms_port"}}),
    Bind<&EntityServer::MchSrv>("MchSrv", {{"yaml", "mch_srv"}}),
    Bind<&EntityServer::AwardsSrv>("AwardsSrv", {{"yaml", "awards_srv"}}),
    Bind<&EntityServer::UCDomain>("UCDomain", {{"yaml", "uc_domain"}}),
    Bind<&EntityServer::Mysql>("Mysql", {{"yaml", "mysql"}}),
    Bind<&EntityServer::Redis>("Redis", {{"yaml", "redis"}}),
    Bind<&EntityServer::AwardRedis>("AwardRedis", {{"yaml", "award_redis"}}),
    Bind<&EntityServer::Oss>("Oss", {{"yaml", "oss"}}),
    Bind<&EntityServer::Nacos>("Nacos", {{"yaml", "nacos"}}),
    Bind<&EntityServer::Log>("Log", {{"yaml", "log"}}),
    Bind<&EntityServer::Keys>("Keys", {{"yaml", "keys"}}),
    Bind<&EntityServer::PropServer>("PropServer", {{"yaml", "prop_server"}}),
    Bind<&EntityServer::KafKa>("KafKa", {{"yaml", "kafka"}}),
    Bind<&EntityServer::Quelt>("Quelt", {{"yaml", "quelt"}}),
};

// At this level a key is a whole namespace name, dot included, not a key inside a document. It has
// to match kNamespace in config.cpp, or parse errors would be looked up under another name.
constexpr Field<EntityConf> kConf[] = {
    Bind<&EntityConf::Server>("Server", {{"yaml", "server.yaml"}}),
};

// Appends one quoted pair, with a comma unless the object has just been opened. The caller must
// have written '{' first, since back() on an empty string is undefined. A value ending in '{' does
// not confuse the test, because its closing quote comes last: after {"addr":"x{" the next member
// still gets its comma.
void Member(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '{') out += ',';
  json::AppendQuoted(out, key);
  out += ':';
  json::AppendQuoted(out, value);
}

}  // namespace

// The pointer only selects the overload; it is unnamed and never read, so null will do. The span
// refers to a table with static lifetime and stays valid.
std::span<const Field<EntityMysql>> SarnicFields(const EntityMysql*) {
  return kMysql;
}
std::span<const Field<EntityRedis>> SarnicFields(const EntityRedis*) {
  return kRedis;
}
std::span<const Field<EntityOss>> SarnicFields(const EntityOss*) {
  return kOss;
}
std::span<const Field<EntityNacos>> SarnicFields(const EntityNacos*) {
  return kNacos;
}
std::span<const Field<EntityLog>> SarnicFields(const EntityLog*) {
  return kLog;
}
std::span<const Field<EntityKeys>> SarnicFields(const EntityKeys*) {
  return kKeys;
}
std::span<const Field<EntityPropServer>> SarnicFields(const EntityPropServer*) {
  return kPropServer;
}
std::span<const Field<EntityKafka>> SarnicFields(const EntityKafka*) {
  return kKafka;
}
std::span<const Field<EntityQuelt>> SarnicFields(const EntityQuelt*) {
  return kQuelt;
}
std::span<const Field<EntityServer>> SarnicFields(const EntityServer*) {
  return kServer;
}
std::span<const Field<EntityConf>> SarnicFields(const EntityConf*) {
  return kConf;
}

// AccessKey and AccessSecret are left out on purpose of the output; a member added to EntityOss
// stays unlogged until it is named here.
void LogValue(std::string& out, const EntityOss& oss) {
  out += '{';
  Member(out, "endpoint", oss.Endpoint);
  Member(out, "bucket", oss.Bucket);
  Member(out, "domain", oss.Domain);
  Member(out, "scheme", oss.Scheme);
  out += '}';
}

void LogValue(std::string& out, const EntityMysql& m) {
  out += '{';
  Member(out, "addr", m.Addr);
  Member(out, "user", m.UserName);
  // Member handles only text, so the list is written by hand. Its leading comma is unconditional
  // because addr and user always come before it.
  out += ",\"db\":[";
  for (size_t i = 0; i < m.Db.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendQuoted(out, m.Db[i]);
  }
  // In the format string a doubled brace stands for one literal brace, so limits 20 and 5 give
  // ],"max_open":20,"max_idle":5} and close both the list and the object.
  out += fmt::format("],\"max_open\":{},\"max_idle\":{}}}", m.MaxOpen, m.MaxIdle);
}

// Pwd is not written. The numbers go through the format call because Member would put them in
// quotes; db 2, pool_size 10 and pool_timeout 3 end the text with
// "db":2,"pool_size":10,"pool_timeout":3}.
void LogValue(std::string& out, const EntityRedis& r) {
  out += '{';
  Member(out, "addr", r.Addr);
  out += fmt::format(",\"db\":{},\"pool_size\":{},\"pool_timeout\":{}}}", r.DB, r.PoolSize,
                     r.PoolTimeout);
}

}  // namespace sharesrv::config
