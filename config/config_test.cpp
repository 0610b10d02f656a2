/*
 * Tests the configuration at two depths. The Records tests decode YAML text straight into
 * EntityConf and compare fields, with neither centre nor client. The ConfigTest fixture starts a
 * test configuration centre, points the client at it through the sarnic_* variables and drives
 * Init, MustInit and the change callback with published documents. The current record, the logger,
 * the default client and the environment belong to the whole process, so the fixture puts them
 * back around each test.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "libs/sarnic/client.h"
#include "pkg/log/log.h"
#include "pkg/log/testing.h"
#include "testing/configcentre/configcentre.h"
#include "testing/harness/process.h"
#include "testing/harness/wait.h"

namespace sharesrv::config {
namespace {

using namespace std::chrono_literals;

// Decodes a server.yaml document the way the client does.
errors::Result<EntityConf> DecodeDoc(const std::string& yaml) {
  // Builds by hand the map of namespaces that Decode expects, with the parsed document under the
  // key that EntityConf binds to Server. A parse error is only an EXPECT failure, so decoding
  // still runs and the caller gets a result.
  auto [doc, perr] = sarnic::ParseYAML(yaml);
  EXPECT_FALSE(perr) << perr.Text();
  sarnic::Value all = sarnic::Value::Map();
  all.map.emplace_back("server.yaml", std::move(doc));
  EntityConf conf;
  auto err = sarnic::Decode(all, "yaml", conf);
  return {std::move(conf), err};
}

// The three server ports differ (9000, 8080, 8081), as do the addresses of the two redis sections,
// so a key bound to its neighbour's field fails a comparison. The mysql password is quoted because
// a bare 12345 is an integer, which a text field refuses.
constexpr const char* kFull = R"(
runmode: release
name: share-srv
rpc_port: 9000
http_port: 8080
bms_port: 8081
mch_srv: mch
awards_srv: awards
uc_domain: uc.example
mysql:
  addr: 127.0.0.1:3306
  user: share
  password: "12345"
  db: [share, stats]
  max_open: 20
  max_idle: 5
redis: {addr: "127.0.0.1:6379", password: pw, db: 2, pool_size: 10, pool_timeout: 3}
award_redis: {addr: "127.0.0.1:6380", db: 1}
oss: {endpoint: e, access_key: ak, access_secret: as, bucket: b, domain: d, scheme: https}
nacos: {namespace_id: ns, ip: 127.0.0.1, port: 8848}
log: {file: "", level: debug}
keys: {func_event: fe, limit_event: le, resolve_img_queue: q}
prop_server: {addr: 127.0.0.1, port: 7000, timeout: 5}
kafka: {brokers: ["127.0.0.1:9092"], topic_statistics: stats}
quelt: {srv_name: rel, app_id: app}
)";

TEST(Records, EveryKeyFillsItsField) {
  auto [conf, err] = DecodeDoc(kFull);
  ASSERT_FALSE(err) << err.Text();
  const EntityServer& s = *conf.Server;
  EXPECT_EQ(s.RunMode, "release");
  EXPECT_EQ(s.Name, "share-srv");
  EXPECT_EQ(s.RPCPort, 9000);
  EXPECT_EQ(s.HTTPPort, 8080);
  EXPECT_EQ(s.BMSPort, 8081);
  EXPECT_EQ(s.MchSrv, "mch");
  EXPECT_EQ(s.AwardsSrv, "awards");
  EXPECT_EQ(s.UCDomain, "uc.example");
  EXPECT_EQ(s.Mysql->Addr, "127.0.0.1:3306");
  EXPECT_EQ(s.Mysql->UserName, "share");
  EXPECT_EQ(s.Mysql->Password, "12345");
  EXPECT_EQ(s.Mysql->Db, (std::vector<std::string>{"share", "stats"}));
  EXPECT_EQ(s.Mysql->MaxOpen, 20);
  EXPECT_EQ(s.Mysql->MaxIdle, 5);
  EXPECT_EQ(s.Redis->Addr, "127.0.0.1:6379");
  EXPECT_EQ(s.Redis->Pwd, "pw");
  EXPECT_EQ(s.Redis->DB, 2);
  EXPECT_EQ(s.Redis->PoolSize, 10);
  EXPECT_EQ(s.Redis->PoolTimeout, 3);
  EXPECT_EQ(s.AwardRedis->Addr, "127.0.0.1:6380");
  EXPECT_EQ(s.AwardRedis->DB, 1);
  EXPECT_EQ(s.Oss->AccessSecret, "as");
  EXPECT_EQ(s.Oss->Scheme, "https");
  EXPECT_EQ(s.Nacos->NamespaceID, "ns");
  EXPECT_EQ(s.Nacos->IP, "127.0.0.1");
  EXPECT_EQ(s.Nacos->Port, 8848);
  EXPECT_EQ(s.Log->File, "");
  EXPECT_EQ(s.Log->Level, "debug");
  EXPECT_EQ(s.Keys.FuncEvent, "fe");
  EXPECT_EQ(s.Keys.LimitEvent, "le");
  EXPECT_EQ(s.Keys.ResolveImgQueue, "q");
  EXPECT_EQ(s.PropServer->Addr, "127.0.0.1");
  EXPECT_EQ(s.PropServer->Port, 7000);
  EXPECT_EQ(s.PropServer->TimeOut, 5);
  EXPECT_EQ(s.KafKa->Brokers, (std::vector<std::string>{"127.0.0.1:9092"}));
  EXPECT_EQ(s.KafKa->TopicStatistics, "stats");
  EXPECT_EQ(s.Quelt->SrvName, "rel");
  EXPECT_EQ(s.Quelt->APPId, "app");

  // Log forms leave every secret out.
  std::string out;
  // For oss the whole text is compared, so an extra member would fail as well. For mysql and redis
  // only the absence of the secret is checked, which works because no logged key or value contains
  // "12345" or "pw".
  log::AppendValue(out, *s.Oss);
  EXPECT_EQ(out, R"({"endpoint":"e","bucket":"b","domain":"d","scheme":"https"})");
  out.clear();
  log::AppendValue(out, *s.Mysql);
  EXPECT_EQ(out.find("12345"), std::string::npos) << out;
  out.clear();
  log::AppendValue(out, *s.Redis);
  EXPECT_EQ(out.find("pw"), std::string::npos) << out;
}

// Table of small documents. A case with an empty error must decode and then pass its check; the
// others must fail with an error containing the given text, which names the field's full path and
// the kind of value wanted.
TEST(Records, DecodingRules) {
  struct Case {
    std::string doc;
    std::string error;  // empty: decodes
    std::function<void(const EntityServer&)> check;
  };
  const Case cases[] = {
      {"kafka:\nquelt: ~\nlog: {level: info}", "",
       [](const EntityServer& s) {
         // A key with no value and an explicit ~ are both null and leave the section pointer
         // empty. The next case shows the contrast: {} creates the section with zero fields.
         EXPECT_FALSE(s.KafKa);
         EXPECT_FALSE(s.Quelt);
       }},
      {"kafka: {}", "",
       [](const EntityServer& s) {
         ASSERT_TRUE(s.KafKa);
         EXPECT_TRUE(s.KafKa->Brokers.empty());
         EXPECT_EQ(s.KafKa->TopicStatistics, "");
       }},
      {"RPC_Port: 7\nLOG: {Level: warn}", "",
       [](const EntityServer& s) {
         // Keys match without regard to case, at the top level and inside a section.
         EXPECT_EQ(s.RPCPort, 7);
         EXPECT_EQ(s.Log->Level, "warn");
       }},
      {"rpc_port: 7\nunknown: {a: [1]}\nmysql: {extra: 1, addr: x}", "",
       [](const EntityServer& s) {
         EXPECT_EQ(s.RPCPort, 7);
         EXPECT_EQ(s.Mysql->Addr, "x");
       }},
      {"name: x", "",
       [](const EntityServer& s) {
         EXPECT_EQ(s.Keys.FuncEvent, "");
         EXPECT_EQ(s.Keys.LimitEvent, "");
         EXPECT_EQ(s.RPCPort, 0);
       }},
      {"redis: &r {addr: 'h:1', password: pw, pool_size: 4}\naward_redis: {<<: *r, db: 2}", "",
       [](const EntityServer& s) {
         // The merge key brings in addr, password and pool_size 4 from the anchored redis section,
         // while db 2 is award_redis's own and does not flow back: redis keeps 0.
         ASSERT_TRUE(s.AwardRedis);
         EXPECT_EQ(s.AwardRedis->Addr, "h:1");
         EXPECT_EQ(s.AwardRedis->Pwd, "pw");
         EXPECT_EQ(s.AwardRedis->PoolSize, 4);
         EXPECT_EQ(s.AwardRedis->DB, 2);
         EXPECT_EQ(s.Redis->DB, 0);
       }},
      {"rpc_port: abc", "field Server.RPCPort: want integer, got text", nullptr},
      {"bms_port: '8081'", "field Server.BMSPort: want integer, got text", nullptr},
      {"mysql: {password: 12345}", "field Server.Mysql.Password: want text, got integer", nullptr},
      {"kafka: {brokers: broker1}", "field Server.KafKa.Brokers: want list, got text", nullptr},
      {"log: debug", "field Server.Log: want map, got text", nullptr},
  };
  for (const auto& c : cases) {
    auto [conf, err] = DecodeDoc(c.doc);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.doc << ": " << err.Text();
      ASSERT_TRUE(conf.Server) << c.doc;
      c.check(*conf.Server);
    } else {
      ASSERT_TRUE(err) << c.doc;
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      // Error texts must not echo the offending value: 12345 is the wrongly typed password and abc
      // the wrongly typed port in the cases above.
      EXPECT_EQ(err.Text().find("12345"), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().find("abc"), std::string::npos) << err.Text();
    }
  }
}

// Redirects standard output to a file for its lifetime.
class StdoutFile {
 public:
  explicit StdoutFile(const std::string& path) : path_(path) {
    // Text still buffered belongs to the old output and has to leave before descriptor 1 changes.
    // Closing fd afterwards is harmless, since descriptor 1 keeps the file open.
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutFile() {
    // Flushed while descriptor 1 still leads to the file; after the dup2 the buffered text would
    // go to the restored output instead.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    // GoogleTest reports failures on standard output: those made while it
    // went to the file would be lost.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", Contents().c_str());
  }
  // Reads the file, so it sees only what has been flushed. Change reports show up at once because
  // PrintLine flushes each line.
  std::string Contents() const { return testkit::ReadFile(path_); }
  size_t Count(const std::string& text) const {
    std::string all = Contents();
    size_t n = 0;
    // Advances by one character, not by the length of the text, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Gives each test an empty configuration, a fresh logger, its own directory and a running centre.
// Nothing is published and no client is started here, so a test chooses the document before it
// calls Init.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style a death test's child starts the test program anew rather than continuing from
    // a bare fork, which matters once other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log::ResetForTest();
    // Unqualified, this finds config::ResetForTest; the logger's function of the same name needs
    // its namespace.
    ResetForTest();
    dir_ = testkit::MakeTempDir("config");
    testkit::ConfigCentre::Options o;
    o.hold = 300ms;
    centre_ = std::make_unique<testkit::ConfigCentre>(o);
    ASSERT_TRUE(centre_->Start()) << centre_->error();
    setenv("sarnic_appid", "share", 1);
    setenv("sarnic_ip", centre_->Addr().c_str(), 1);
    setenv("sarnic_namespaces", "server.yaml", 1);
    setenv("sarnic_tagname", "yaml", 1);
    options_.poll_interval = 20ms;
    options_.poll_timeout = 2s;
    options_.fetch_timeout = 1s;
    options_.dir = dir_;
  }
  void TearDown() override {
    // The client goes first: it polls the centre destroyed next, and a change callback running
    // after ResetForTest would put a record back for the following test.
    sarnic::StopDefault();
    centre_.reset();
    ResetForTest();
    log::ResetForTest();
    for (const char* v : {"sarnic_appid", "sarnic_ip", "sarnic_namespaces", "sarnic_tagname"})
      unsetenv(v);
    testkit::RemoveTree(dir_);
  }

  std::string dir_;
  std::unique_ptr<testkit::ConfigCentre> centre_;
  sarnic::Options options_;
};

TEST_F(ConfigTest, LoadConfigNeedsServerLogAndAKnownLevel) {
  EXPECT_EQ(LoadConfig(EntityConf{}).Text(), "configuration has no server.yaml document");
  auto [nolog, e1] = DecodeDoc("rpc_port: 1");
  EXPECT_EQ(LoadConfig(nolog).Text(), "configuration has no log section");
  auto [bad, e2] = DecodeDoc("rpc_port: 1\nlog: {level: verbose}");
  auto err = LoadConfig(bad);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at index 0, so this tests for a prefix. The logger's own
  // wording after it is left open.
  EXPECT_EQ(err.Text().rfind("init log failed: ", 0), 0u) << err.Text();
  // After three refused loads nothing has been published: Current gives null, while the getters
  // answer from the empty record with port 0 and no mysql section.
  EXPECT_FALSE(Current());
  EXPECT_EQ(GetRPCPort(), 0);
  EXPECT_FALSE(GetMysql());

  auto [good, e3] = DecodeDoc(kFull);
  ASSERT_FALSE(LoadConfig(good));
  EXPECT_EQ(RunMode(), "release");
  EXPECT_EQ(GetName(), "share-srv");
  EXPECT_EQ(GetRPCPort(), 9000);
  EXPECT_EQ(HTTPPort(), 8080);
  EXPECT_EQ(GetMchSrvName(), "mch");
  EXPECT_EQ(GetMysql()->UserName, "share");
  EXPECT_EQ(GetRedis()->Addr, "127.0.0.1:6379");
  EXPECT_EQ(GetAwardRedisConf()->Addr, "127.0.0.1:6380");
  EXPECT_EQ(GetNacos()->Port, 8848);
  EXPECT_EQ(GetKeys().FuncEvent, "fe");
  EXPECT_EQ(GetPropServer()->Port, 7000);
  EXPECT_EQ(GetKafka()->TopicStatistics, "stats");
  EXPECT_EQ(GetQuelt()->APPId, "app");
  EXPECT_EQ(log::CurrentLevel(), log::Level::Debug);
}

TEST_F(ConfigTest, StartUpLoadsFromTheCentre) {
  // Published before Init, because start-up fails when the centre has nothing for the namespace.
  centre_->PublishContent("server.yaml", "rpc_port: 9000\nlog: {file: '', level: debug}\n");
  ASSERT_FALSE(Init(options_));
  EXPECT_EQ(GetRPCPort(), 9000);
  EXPECT_FALSE(GetKafka());
  EXPECT_FALSE(GetQuelt());
  EXPECT_EQ(GetKeys().FuncEvent, "");
  EXPECT_EQ(log::CurrentLevel(), log::Level::Debug);
}

TEST_F(ConfigTest, ChangesApplyTheLevelAtOnceAndKeepKeptSections) {
  centre_->PublishContent("server.yaml", "rpc_port: 9000\nmysql: {addr: a}\nlog: {level: info}\n");
  // Opened before Init so that every change report lands in the file. As a local it is destroyed
  // before TearDown removes the directory, so its destructor can still read the file.
  StdoutFile out(dir_ + "/stdout");
  ASSERT_FALSE(Init(options_));
  // This pointer shares ownership of the first record's mysql section, which therefore outlives
  // the record's replacement below.
  auto kept = GetMysql();
  EXPECT_EQ(log::CurrentLevel(), log::Level::Info);

  centre_->PublishContent("server.yaml", "rpc_port: 9100\nmysql: {addr: b}\nlog: {level: debug}\n");
  // The level is applied a moment before the record is published.
  ASSERT_TRUE(testkit::WaitUntil(
      [] { return log::CurrentLevel() == log::Level::Debug && GetRPCPort() == 9100; }));
  // Readers took their values at start: what they kept stays as it was;
  // the getters give the new record.
  EXPECT_EQ(kept->Addr, "a");
  EXPECT_EQ(GetMysql()->Addr, "b");
  EXPECT_EQ(GetRPCPort(), 9100);
  EXPECT_EQ(out.Count("fail to update cfg,err"), 0u);
}

// Publishes one bad document after another to the same running client. Each must add exactly one
// report and leave the record, the port and the log level alone; several of the documents ask for
// level debug, so a partly applied change would show.
TEST_F(ConfigTest, ChangesThatDoNotApplyAreReportedAndIgnored) {
  centre_->PublishContent("server.yaml", "rpc_port: 9000\nlog: {level: info}\n");
  StdoutFile out(dir_ + "/stdout");
  ASSERT_FALSE(Init(options_));
  auto before = Current();

  struct Case {
    std::string doc;
    std::string printed;
  };
  const Case cases[] = {
      {"rpc_port: abc\nlog: {level: debug}\n", "field Server.RPCPort: want integer, got text"},
      {"rpc_port: 9100\n", "configuration has no log section"},
      {"rpc_port: 9100\nlog: {level: loud}\n", "init log failed: "},
      {"rpc_port: 9100\nlog: {level: debug\n",
       "configuration has no log section: server.yaml does not parse: yaml: line 3, column 1: "},
      {"rpc_port: 9100\nrpc_port: 9200\nlog: {level: debug}\n",
       "configuration has no log section: server.yaml does not parse: yaml: line 2, column 1: "
       "key \"rpc_port\" given twice\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    centre_->PublishContent("server.yaml", cases[i].doc);
    // Reports add up in one file, so case i is done when i + 1 of them are there: the third
    // document, at index 2, waits for a count of 3.
    if (!testkit::WaitUntil([&] { return out.Count("fail to update cfg,err ") == i + 1; })) {
      std::fprintf(stderr, "%s", out.Contents().c_str());
      for (auto& t : centre_->Targets()) std::fprintf(stderr, "%s\n", t.c_str());
      FAIL() << "case " << i;
    }
    // Checked right after its own case. The last two reports repeat "configuration has no log
    // section", but by then the longer texts are being searched for, so each still counts once.
    EXPECT_EQ(out.Count(cases[i].printed), 1u) << out.Contents();
    // Compares pointers: it must be the very same record, not an equal one decoded again.
    EXPECT_EQ(Current(), before);
    EXPECT_EQ(GetRPCPort(), 9000);
    EXPECT_EQ(log::CurrentLevel(), log::Level::Info);
  }
  EXPECT_EQ(out.Contents().find("abc"), std::string::npos);
}

TEST_F(ConfigTest, StartUpNamesTheParserFault) {
  centre_->PublishContent("server.yaml", "rpc_port: 1\nlog:\n  level: info\n  level: debug\n");
  auto err = Init(options_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "configuration has no log section: server.yaml does not parse: yaml: line 4, column 3: "
            "key \"level\" given twice");
  EXPECT_FALSE(Current());
}

TEST_F(ConfigTest, StartUpFailuresEndTheProcessWithStatusOne) {
  struct Case {
    std::string doc;  // empty: the centre has nothing
    bool settings = true;
  };
  // A death test's child runs the test again up to its own statement, so
  // the cases that need an empty centre come first.
  const Case cases[] = {
      {"", false},                              // no settings anywhere
      {""},                                     // nothing cached
      {"rpc_port: 1\n"},                        // no log section
      {"rpc_port: 1\nlog: {level: loud}\n"},    // unknown level
      {"rpc_port: abc\nlog: {level: info}\n"},  // does not decode
  };
  for (const auto& c : cases) {
    if (!c.doc.empty()) centre_->PublishContent("server.yaml", c.doc);
    // Without the application id the client has no usable settings. The variable is set again
    // after the check so that the later cases fail for their own reasons.
    if (!c.settings) unsetenv("sarnic_appid");
    // MustInit exits in a child process, so the loop carries on here with nothing loaded. The
    // empty pattern accepts any error output: the message goes to standard output, so only the
    // status is checked.
    EXPECT_EXIT(MustInit(options_), ::testing::ExitedWithCode(1), "") << c.doc;
    setenv("sarnic_appid", "share", 1);
  }
  // The error text itself, without a line feed.
  centre_->PublishContent("server.yaml", "rpc_port: 1\nlog: {level: loud}\n");
  StdoutFile out(dir_ + "/stdout");
  auto err = Init(options_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "init log failed: unrecognized level: \"loud\"");
}

// With the centre unreachable, the one line an operator gets names it and
// its address; still without a line feed.
TEST_F(ConfigTest, StartUpFailureNamesTheCentreAndItsAddress) {
  // A death test's child runs the test again up to its statement: it takes
  // the port and the file from the parent through the environment.
  if (getenv("CONFIG_TEST_DEAD_CENTRE") == nullptr) {
    // The child inherits these variables and so skips this block. Otherwise it would pick another
    // port and write under its own temporary directory, and the parent would read a file nobody
    // wrote.
    setenv("CONFIG_TEST_DEAD_CENTRE", ("127.0.0.1:" + std::to_string(testkit::FreePort())).c_str(),
           1);
    setenv("CONFIG_TEST_STDOUT", (dir_ + "/stdout-unreachable").c_str(), 1);
  }
  const std::string addr = getenv("CONFIG_TEST_DEAD_CENTRE");
  const std::string path = getenv("CONFIG_TEST_STDOUT");
  // Replaces the address of the live centre that SetUp put there; the child passes through this
  // line too before it reaches MustInit.
  setenv("sarnic_ip", addr.c_str(), 1);
  EXPECT_EXIT(
      {
        std::fflush(stdout);  // what the test binary printed so far stays out
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 1);
        MustInit(options_);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string printed = testkit::ReadFile(path);
  // Only the start is fixed, since the text after "http: " tells how the connection failed.
  EXPECT_EQ(printed.rfind("configuration centre " + addr + ": http: ", 0), 0u) << printed;
  EXPECT_FALSE(printed.ends_with('\n')) << printed;
  // Left set, these would make a repeated run in this process reuse the old port and a path in a
  // directory already removed.
  unsetenv("CONFIG_TEST_DEAD_CENTRE");
  unsetenv("CONFIG_TEST_STDOUT");
}

}  // namespace
}  // namespace sharesrv::config
