#pragma once
// The service's configuration: the document "server.yaml" of the
// configuration centre, loaded once at start-up before any other package
// starts, and replaced whole after every change the centre announces.
//
//   config::MustInit();                  // first thing in main, after nothing else
//   int64_t port = config::GetRPCPort();
//
// Readers take their values during start-up; a change replaces the current
// record (getters give the new values from then on) but only the log level
// takes effect at once: everything else is read again at the next start.
// Getters read the current record without a lock from any thread; a reader
// that keeps a section keeps that record, untouched by later changes.
// Before the first load the getters give zero values and no sections.

#include <cstdint>
#include <memory>
#include <string>

#include "config/entity.h"
#include "libs/errors/error.h"
#include "libs/sarnic/change.h"
#include "libs/sarnic/conf.h"

namespace sharesrv::config {

std::string RunMode();                                    // runmode
std::string GetName();                                    // name
int64_t GetRPCPort();                                     // rpc_port
int64_t HTTPPort();                                       // http_port
std::string GetMchSrvName();                              // mch_srv
std::shared_ptr<const EntityMysql> GetMysql();            // mysql
std::shared_ptr<const EntityRedis> GetRedis();            // redis
std::shared_ptr<const EntityRedis> GetAwardRedisConf();   // award_redis
std::shared_ptr<const EntityNacos> GetNacos();            // nacos
EntityKeys GetKeys();                                     // keys, a copy
std::shared_ptr<const EntityPropServer> GetPropServer();  // prop_server
std::shared_ptr<const EntityKafka> GetKafka();            // kafka, none when absent
std::shared_ptr<const EntityQuelt> GetQuelt();            // quelt, none when absent
// The whole current record (none before the first load).
std::shared_ptr<const EntityServer> Current();

// The first section start-up cannot go on without that `server` lacks:
// "log", "mysql", "redis", "award_redis" or "nacos" (in that order; all
// of them for no record), or null when every one is there.
const char* MissingSection(const EntityServer* server);

// Makes a decoded configuration current: it must hold the server record
// with its log section; the logger is set up with that section (the first
// time output and level, later the level only); then the record replaces
// the current one. On error nothing changes. Errors: "configuration has no
// server.yaml document", "configuration has no log section", "init log
// failed: <logger error>".
errors::Error LoadConfig(const EntityConf& conf);

// The start-up load: starts the process-wide configuration-centre client
// (settings from the environment or "sarnic.json", first poll or backup
// file), decodes its namespaces, attaches the change callback and loads the
// result. Options are for tests; the service uses the defaults. When the
// document does not parse, the error names the parser's fault after the
// missing section: "configuration has no log section: server.yaml does not
// parse: yaml: line 3, column 1: ...". Change reports do the same.
errors::Error Init(const sarnic::Options& options = {});

// Init, and on error prints the error's text on standard output (no line
// feed) and ends the process with exit status 1.
void MustInit(const sarnic::Options& options = {});

// The change callback: decodes every cached namespace afresh and loads the
// result; a failure prints "fail to update cfg,err <error>" as one line on
// standard output and keeps the current configuration.
void OnChange(const sarnic::ChangeEvent& event);

// Forgets the current record (tests only).
void ResetForTest();

}  // namespace sharesrv::config
