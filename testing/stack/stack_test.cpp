#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <map>

#include "api/pb/mch.pb.h"
#include "config/entity.h"
#include "config/example.h"
#include "libs/sarnic/unmarshal.h"
#include "libs/sarnic/value.h"
#include "morvex/client.h"
#include "morvex/registry.h"
#include "morvex/registry/nacos/registry.h"
#include "pkg/kafka/producer.h"
#include "testing/harness/process.h"
#include "testing/harness/wait.h"
#include "testing/kafkamock/kafkamock.h"
#include "testing/mysqld/mysqld.h"
#include "testing/stack/demo.h"
#include "testing/stack/server_yaml.h"
#include "testing/stack/smoke.h"
#include "testing/stack/stack.h"

namespace sharesrv::stack {
namespace {

using namespace std::chrono_literals;

std::string SelfBuildDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return BuildDirOf(buf);
}

TEST(Demo, FixtureFillsTheSchemaAndReachesTheContent) {
  auto& db = testkit::MysqlServer::Shared();
  ASSERT_EQ(db.CreateSchemaDatabase("demo"), "");
  ASSERT_EQ(db.RootExec(DemoFixtureSQL(), "demo"), "");
  // Each rule table has the demo merchant's rows; the share content is
  // reachable from both function tags through relation and access rows.
  ASSERT_EQ(db.RootExec(R"(
    CREATE TABLE checks AS SELECT
      (SELECT COUNT(*) FROM func WHERE mch_id='1001') AS funcs,
      (SELECT COUNT(*) FROM `limit` WHERE mch_id='1001') AS limits,
      (SELECT COUNT(*) FROM share_relation r JOIN share_access a ON a.relation_id=r.id
         JOIN share_content c ON c.id=a.content_id
         WHERE r.mch_id='1001' AND r.tag IN ('settle','m-settle') AND c.status=1) AS reachable,
      (SELECT COUNT(*) FROM domain WHERE mch_id='1001' AND status=1) AS domains,
      (SELECT COUNT(*) FROM wechat_appid WHERE mch_id='1001') AS wechat,
      (SELECT COUNT(*) FROM func_award WHERE mch_id='1001' AND func='settle') AS awards,
      (SELECT COUNT(*) FROM area a JOIN city c ON c.city_id=a.city_id
         JOIN province p ON p.province_id=c.province_id WHERE a.area_id=440305) AS regions;
    DO IF((SELECT funcs=2 AND limits=1 AND reachable=2 AND domains=2 AND wechat=1 AND awards=1
                  AND regions=1 FROM checks), 0, (SELECT 1 UNION SELECT 2));)",
                        "demo"),
            "");
}

TEST(Demo, SignedCurlCarriesTheDigestOfTheHeaders) {
  // md5("1001" "10001" "r-1" "s3cret"), no separators.
  const std::string cmd = SignedCurl(8080, ShareRequest(), "s3cret", "r-1");
  EXPECT_NE(cmd.find("'X-SIGN: 25a72adb0f8da005a112c41816cb8323'"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("'http://127.0.0.1:8080/share/v2/share'"), std::string::npos) << cmd;
  EXPECT_EQ(SignedCurl(8080, LimitRequest(), "s3cret", "r-1").find("--data-raw"),
            std::string::npos);

  // The command survives the shell: a body with a quote reaches curl whole.
  DemoRequest odd{"POST", "/x", R"({"custom":"it's $HOME `x`"})"};
  std::string echoed = SignedCurl(1, odd, "s", "r");
  echoed.replace(0, 4, "printf '%s\\n'");  // "curl" -> print each argument
  int status = 0;
  std::string out = RunCommand(echoed, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("\n{\"custom\":\"it's $HOME `x`\"}\n"), std::string::npos) << out;
}

TEST(ServerYaml, DecodesIntoEverySection) {
  StackAddrs a;
  a.rpc_port = 9000;
  a.http_port = 9091;
  a.mysql_addr = "127.0.0.1:3307";
  a.mysql_user = "u";
  a.mysql_password = "p\"w: #x'";
  a.mysql_db = "share";
  a.redis_addr = "127.0.0.1:6380";
  a.redis_password = "r#1";
  a.nacos_port = 8848;
  a.prop_port = 7000;
  a.kafka_bootstrap = "127.0.0.1:9092";
  a.kafka_topic = "stats";
  auto [doc, perr] = sarnic::ParseYAML(ServerYaml(a));
  ASSERT_FALSE(perr) << perr.Text();
  sarnic::Value all = sarnic::Value::Map();
  all.map.emplace_back("server.yaml", std::move(doc));
  config::EntityConf conf;
  ASSERT_FALSE(sarnic::Decode(all, "yaml", conf));
  ASSERT_TRUE(conf.Server);
  const auto& s = *conf.Server;
  EXPECT_EQ(s.RunMode, "debug");
  EXPECT_EQ(s.RPCPort, 9000);
  EXPECT_EQ(s.HTTPPort, 9091);
  EXPECT_EQ(s.MchSrv, "mchsrv");
  ASSERT_TRUE(s.Mysql && s.Redis && s.AwardRedis && s.Nacos && s.Log && s.PropServer && s.KafKa &&
              s.Quelt && s.Oss);
  EXPECT_EQ(s.Mysql->Addr, "127.0.0.1:3307");
  EXPECT_EQ(s.Mysql->Password, "p\"w: #x'");
  EXPECT_EQ(s.Mysql->Db, std::vector<std::string>{"share"});
  EXPECT_EQ(s.Redis->Pwd, "r#1");
  EXPECT_EQ(s.Redis->DB, 0);
  EXPECT_EQ(s.AwardRedis->DB, 1);
  EXPECT_EQ(s.Nacos->IP, "127.0.0.1");
  EXPECT_EQ(s.Nacos->Port, 8848);
  EXPECT_EQ(s.PropServer->Addr, "127.0.0.1");
  EXPECT_EQ(s.PropServer->Port, 7000);
  EXPECT_EQ(s.KafKa->Brokers, std::vector<std::string>{"127.0.0.1:9092"});
  EXPECT_EQ(s.KafKa->TopicStatistics, "stats");
  EXPECT_EQ(s.Keys.FuncEvent, "dozuzi2:event:@FuncChange");
  EXPECT_EQ(s.Quelt->SrvName, "quelt_relation");
}

// Texts that YAML would read as something else when written plain come
// back as the same texts.
TEST(ServerYaml, TextsReadBackAsTexts) {
  for (const char* text :
       {"true", "No", "null", "~", "8080", "1e3", "-x", "a b", "x: y", "#c", ""}) {
    StackAddrs a;
    a.mysql_db = "share";
    a.redis_password = text;
    auto [doc, perr] = sarnic::ParseYAML(ServerYaml(a));
    ASSERT_FALSE(perr) << text << ": " << perr.Text();
    sarnic::Value all = sarnic::Value::Map();
    all.map.emplace_back("server.yaml", std::move(doc));
    config::EntityConf conf;
    ASSERT_FALSE(sarnic::Decode(all, "yaml", conf)) << text;
    ASSERT_TRUE(conf.Server && conf.Server->Redis) << text;
    EXPECT_EQ(conf.Server->Redis->Pwd, text);
  }
}

// The stack's document is the example with values replaced: the same keys
// in the same sections, nothing added, nothing dropped.
TEST(ServerYaml, HoldsTheExamplesKeys) {
  StackAddrs a;
  a.mysql_db = "share";
  auto [stack, serr] = sarnic::ParseYAML(ServerYaml(a));
  ASSERT_FALSE(serr) << serr.Text();
  auto [example, eerr] = sarnic::ParseYAML(config::ExampleYaml());
  ASSERT_FALSE(eerr) << eerr.Text();
  auto paths = [](const sarnic::Value& doc) {
    std::vector<std::string> out;
    for (const auto& e : doc.map) {
      out.push_back(e.first);
      for (const auto& sub : e.second.map) out.push_back(e.first + "." + sub.first);
    }
    return out;
  };
  EXPECT_EQ(paths(stack), paths(example));
  const sarnic::Value* func = sarnic::FindEntry(*sarnic::FindEntry(stack, "keys"), "func_event");
  const sarnic::Value* want = sarnic::FindEntry(*sarnic::FindEntry(example, "keys"), "func_event");
  ASSERT_TRUE(func && want);
  EXPECT_EQ(func->text, want->text);
}

// The service's protocol version 0.10.0.0 against the mock brokers, which
// store message format v2 only: the producer asks the brokers for their
// versions, and a row it sent reads back with kcat.
TEST(KafkaMockHost, ProducerAtTheServiceVersionAndKcatReadBack) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  ASSERT_FALSE(testkit::FindProgram("kcat").empty()) << "kcat missing: run scripts/install-deps";
  const std::string dir = testkit::MakeTempDir("kafka-host-");
  testkit::ChildProcess host;
  ASSERT_TRUE(host.Start({KAFKA_MOCK_HOST_BIN, "--topic", "stats:2"}, dir + "/host.log"));
  const std::string boot = WaitForLine(dir + "/host.log", "kafka mock cluster bootstrap ", 20s);
  ASSERT_EQ(boot.rfind("127.0.0.1:", 0), 0u) << testkit::ReadFile(dir + "/host.log");

  kafka::Config cfg;
  cfg.version = "0.10.0.0";
  cfg.partitioner = kafka::Partitioner::Random;
  cfg.return_successes = true;
  {
    auto [producer, err] = kafka::NewSyncProducer({boot}, cfg);
    ASSERT_FALSE(err) << err.Text();
    auto [where, serr] =
        producer->Send("stats", std::nullopt, R"({"action":"getdata","userid":"o1"})");
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_GE(where.offset, 0);
    producer->Close();
  }
  // The command the stack prints returns by itself at the topic's end.
  int status = 0;
  const std::string out = RunCommand("timeout 30 " + KcatCommand(boot, "stats") + " -q", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"action\":\"getdata\",\"userid\":\"o1\"}\n");

  // A stop signal ends the host at once.
  const auto start = std::chrono::steady_clock::now();
  host.Stop(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  testkit::RemoveTree(dir);
}

// The stack without the service: every stand-in comes up on loopback, and
// Stop leaves no process behind.
// With a slow merchant (the benchmarks' option), which runs as a child of
// its own; the other tests start the stand-ins in one process.
TEST(StackRun, StandInsStartAndStopWithoutLeftovers) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  std::vector<pid_t> pids;
  {
    StackOptions opts;
    opts.bin_dir = SelfBuildDir();
    opts.start_limit = 30s;
    opts.merchant_delay = 400ms;
    Stack stack(opts);
    ASSERT_TRUE(stack.Start()) << stack.error();
    EXPECT_EQ(stack.Exited(), "");
    EXPECT_TRUE(testkit::WaitForPort(stack.configcentre_port(), 1s));
    EXPECT_TRUE(testkit::WaitForPort(stack.addrs().nacos_port, 1s));
    EXPECT_TRUE(testkit::WaitForPort(stack.addrs().prop_port, 1s));
    // The configuration centre serves the generated document.
    int status = 0;
    std::string doc = RunCommand(
        "curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(stack.configcentre_port()) +
            "/configs/share-srv/default/server.yaml",
        &status);
    EXPECT_NE(doc.find("runmode: debug"), std::string::npos) << doc;
    // The merchant stand-in is registered in the Nacos stand-in.
    std::string list = RunCommand(
        "curl -sS --max-time 5 'http://127.0.0.1:" + std::to_string(stack.addrs().nacos_port) +
            "/nacos/v1/ns/instance/list?serviceName=mchsrv'",
        &status);
    EXPECT_NE(list.find("127.0.0.1"), std::string::npos) << list;
    for (const auto& kv : stack.ServiceEnv()) {
      if (kv.rfind("MORVEX_LOCAL_IPV4=", 0) == 0 ||
          kv.rfind("SHARESRV_HTTP_LISTEN_ADDR=", 0) == 0) {
        EXPECT_EQ(kv.substr(kv.find('=') + 1), "127.0.0.1");
      }
    }
    // The env file's variables: every child's address, password and pid.
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : stack.EnvVars()) EXPECT_TRUE(env.emplace(k, v).second) << k;
    const auto& a = stack.addrs();
    EXPECT_EQ(env["MYSQL_ADDR"], a.mysql_addr);
    EXPECT_EQ(env["MYSQL_PASSWORD"], stack.mysql().password());
    EXPECT_EQ(env["REDIS_ADDR"], stack.redis().Addr());
    EXPECT_EQ(env["REDIS_PASSWORD"], stack.redis().password());
    EXPECT_FALSE(env["REDIS_PASSWORD"].empty());
    EXPECT_EQ(env["NACOS_ADDR"], "127.0.0.1:" + std::to_string(a.nacos_port));
    EXPECT_EQ(env["PROP_ADDR"], "127.0.0.1:" + std::to_string(a.prop_port));
    EXPECT_EQ(env["CONFIGCENTRE_ADDR"], "127.0.0.1:" + std::to_string(stack.configcentre_port()));
    EXPECT_EQ(env["KAFKA_BOOTSTRAP"], a.kafka_bootstrap);
    for (const char* k : {"MCHSRV_ADDR", "ZARN_ADDR", "RELATION_ADDR"}) {
      EXPECT_EQ(env[k].rfind("127.0.0.1:", 0), 0u) << k << "=" << env[k];
    }
    EXPECT_EQ(env["SERVICE_PID"], "-1");
    const std::pair<const char*, const char*> pid_of[] = {
        {"mariadb", "MYSQL_PID"},     {"redis", "REDIS_PID"},
        {"kafka", "KAFKA_PID"},       {"nacos", "NACOS_PID"},
        {"prop", "PROP_PID"},         {"platform", "PLATFORM_PID"},
        {"merchant", "MERCHANT_PID"}, {"configcentre", "CONFIGCENTRE_PID"},
    };
    const auto children = stack.Children();
    for (const auto& [name, var] : pid_of) {
      auto it = std::find_if(children.begin(), children.end(),
                             [&](const ChildInfo& c) { return c.name == name; });
      ASSERT_NE(it, children.end()) << name;
      EXPECT_GT(it->pid, 0) << name;
      EXPECT_EQ(env[var], std::to_string(it->pid)) << var;
    }
    EXPECT_EQ(stack.redis().process().pid(), std::stoi(env["REDIS_PID"]));
    ASSERT_NE(stack.mysql().process(), nullptr);
    EXPECT_EQ(stack.mysql().process()->pid(), std::stoi(env["MYSQL_PID"]));

    // The merchant answers no sooner than its delay; zarn and relation are
    // in the other stand-in process.
    EXPECT_NE(env["MERCHANT_PID"], env["PLATFORM_PID"]);
    EXPECT_EQ(testkit::ReadFile(stack.LogOf("platform")).find("mchsrv listening"),
              std::string::npos);
    {
      auto [registry, rerr] =
          morvex::nacos::NewRegistryWithDefaultConfig("", "127.0.0.1", a.nacos_port);
      ASSERT_FALSE(rerr) << rerr.Text();
      morvex::RegisterRegistry(registry);
      morvex::Client client;
      pb::ArgMch arg;
      arg.set_name(kDemoMch);
      pb::MchInfo info;
      const auto t0 = std::chrono::steady_clock::now();
      auto err = client.Call(morvex::WithTimeout(morvex::Background(), 10s), "mchsrv.GetMchInfo",
                             arg, &info);
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(info.name(), kDemoMch);
      EXPECT_GE(took, 400ms);
      client.Close();
      morvex::RegisterRegistry(nullptr);
    }

    pids = stack.Pids();
    EXPECT_GE(pids.size(), 8u);  // mariadbd, redis-server and six stand-ins
    EXPECT_EQ(ListenersOffLoopback(pids), std::vector<std::string>{});
    // The check sees a listener on every address.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor any(io, {boost::asio::ip::address_v4::any(), 0});
    const auto off = ListenersOffLoopback({::getpid()});
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].substr(0, 9), "00000000:");
    const std::string dir = stack.dir();
    stack.Stop();
    EXPECT_NE(::access(dir.c_str(), F_OK), 0) << "folder left: " << dir;
  }
  std::string why;
  EXPECT_TRUE(NoChildLeft(pids, &why)) << why;
}

// A service that ends during start-up fails the start at once, not after
// the start limit, and the stand-ins still go.
TEST(StackRun, ServiceEndingAtStartFailsAtOnce) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  std::vector<pid_t> pids;
  {
    StackOptions opts;
    opts.bin_dir = SelfBuildDir();
    opts.service_path = "/bin/false";
    opts.start_limit = 60s;
    Stack stack(opts);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stack.Start());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(stack.error().rfind("service: ended during start-up", 0), 0u) << stack.error();
    pids = stack.Pids();
  }
  std::string why;
  EXPECT_TRUE(NoChildLeft(pids, &why)) << why;
}

// The supervisor watches the servers started through the test-server
// helpers as it watches the stand-ins: one killed is named as ended, with
// how it ended and its log, and the stack can stop.
TEST(StackRun, KilledServerIsNoticedAndReported) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  struct Case {
    const char* name;
    const char* log_line;  // what the server's log holds once it is up
  };
  for (const auto& [name, log_line] :
       {Case{"mariadb", "ready for connections"}, Case{"redis", "Ready to accept connections"}}) {
    SCOPED_TRACE(name);
    std::vector<pid_t> pids;
    {
      StackOptions opts;
      opts.bin_dir = SelfBuildDir();
      opts.start_limit = 30s;
      Stack stack(opts);
      ASSERT_TRUE(stack.Start()) << stack.error();
      ASSERT_EQ(stack.Exited(), "");
      pid_t victim = -1;
      for (const auto& c : stack.Children()) {
        if (c.name == name) victim = c.pid;
      }
      ASSERT_GT(victim, 0);
      ASSERT_EQ(::kill(victim, SIGKILL), 0);
      std::string gone;
      EXPECT_TRUE(testkit::WaitUntil([&] { return !(gone = stack.Exited()).empty(); }, 20s));
      EXPECT_EQ(gone, name);
      const std::string report = stack.EndReport(gone);
      EXPECT_EQ(report.rfind(std::string(name) + " ended (killed by signal 9", 0), 0u) << report;
      // The log named is the copy in the stack's folder, which Stop keeps.
      const std::string copy = stack.dir() + "/" + name + ".log";
      EXPECT_NE(report.find(" " + copy + ":\n"), std::string::npos) << report;
      EXPECT_NE(report.find(log_line), std::string::npos) << report;
      pids = stack.Pids();
      stack.Stop();
      EXPECT_EQ(::access(copy.c_str(), R_OK), 0) << copy;
      testkit::RemoveTree(stack.dir());
    }
    std::string why;
    EXPECT_TRUE(NoChildLeft(pids, &why)) << why;
  }
}

TEST(LastLines, KeepsTheLastLinesWhole) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\nc\n", 3, "a\nb\nc\n"},
      {"a\nb\nc\n", 10, "a\nb\nc\n"},
      {"a\nb\n", 0, ""},
      {"", 5, ""},
      {"\n\n\n", 1, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastLines(c.text, c.n), c.want) << c.text << " " << c.n;
}

}  // namespace
}  // namespace sharesrv::stack
