/*
 * Runs the Redis client, its pool and its connection code against a real server process, and
 * checks two option helpers without one. Fixture tests start from an emptied shared server and a
 * client of their own, so the pool counters they read begin at zero. The server handle also sends
 * commands beside the client under test, which lets a test confirm stored state, kill connections
 * or release a blocked command. The failure tests set the time-outs on purpose, so that the error
 * they provoke can come from one cause only, and then check that a later command gets a working
 * connection.
 */
#include "pkg/redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "pkg/redis/test_util.h"
#include "pkg/waits/waits.h"
#include "testing/harness/process.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::redis {
namespace {

using namespace std::chrono_literals;
using testkit::RedisServer;

// SetUp fails the test before its body runs when the server did not start, so the bodies can use
// srv() unchecked. FLUSHALL empties all databases, not just 0, which the test that writes to
// database 3 relies on.
class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv().ok()) << srv().error();
    ASSERT_EQ(srv().Command({"FLUSHALL"}), "OK");
  }
  static RedisServer& srv() { return RedisServer::Shared(); }
  static std::unique_ptr<Client> NewClient(Options o) {
    return std::make_unique<Client>(std::move(o));
  }
  static std::unique_ptr<Client> NewClient() { return NewClient(ServerOptions(srv())); }
};

// A port must be a whole number from 1 to 65535, so 0, 65536 and "63x" fail. An empty host becomes
// "localhost", and the brackets around an IPv6 host are stripped.
TEST(RedisOptionsTest, SplitAddr) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379},
      {"redis.local:6380", true, "redis.local", 6380},
      {"[::1]:7000", true, "::1", 7000},
      {":6379", true, "localhost", 6379},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:63x", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 0;
    errors::Error err = SplitAddr(c.addr, host, port);
    // An Error converts to true when it holds a failure, so !err means success and can be compared
    // with ok directly.
    EXPECT_EQ(!err, c.ok) << c.addr << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.addr;
      EXPECT_EQ(port, c.port) << c.addr;
    }
  }
}

TEST(RedisOptionsTest, ZeroMeansDefault) {
  Options o = Resolve(Options{});
  // The default pool size is not asserted as one fixed number, only as a multiple of ten that is
  // at least 10.
  EXPECT_EQ(o.pool_size % 10, 0);
  EXPECT_GE(o.pool_size, 10);
  EXPECT_EQ(o.read_timeout, 3s);
  EXPECT_EQ(o.pool_timeout, 4s);
  EXPECT_EQ(o.dial_timeout, 5s);

  Options set;
  set.pool_size = 3;
  set.pool_timeout = 7s;
  set.read_timeout = 1s;
  Options kept = Resolve(set);
  EXPECT_EQ(kept.pool_size, 3);
  EXPECT_EQ(kept.pool_timeout, 7s);
  EXPECT_EQ(kept.read_timeout, 1s);
}

// Init must hand back a client in every case, even for an address without a port, and the error
// must name the cause without repeating the password.
TEST_F(RedisClientTest, InitReturnsClientWithPingError) {
  const std::string wrong = "not-the-" + srv().password();
  int closed_port = testkit::FreePort();
  struct Case {
    std::string name;
    std::string addr;
    std::string password;
    std::string want;  // part of the error text; empty for success
  } cases[] = {
      {"right password", srv().Addr(), srv().password(), ""},
      {"wrong password", srv().Addr(), wrong, "WRONGPASS"},
      {"no password", srv().Addr(), "", "NOAUTH"},
      {"nobody listening", "127.0.0.1:" + std::to_string(closed_port), srv().password(), "dial"},
      {"no port", "127.0.0.1", srv().password(), "port"},
  };
  for (const auto& c : cases) {
    auto [client, err] = Init(c.addr, c.password, 0, 2, 1);
    ASSERT_NE(client, nullptr) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
    // Searching for an empty string finds it at position 0, so without this guard the "no
    // password" case would count as a leaked password.
    if (!c.password.empty()) {
      EXPECT_EQ(err.Text().find(c.password), std::string::npos) << c.name << ": " << err.Text();
    }
    // The client stays usable for the caller's next try and fails the same way.
    EXPECT_TRUE(client->Ping()) << c.name;
  }
}

TEST_F(RedisClientTest, BinaryValuesStayOneArgument) {
  auto c = NewClient();
  std::string big(1 << 20, '\0');
  // 131 is odd, so the products modulo 256 run through every byte value once in each 256 bytes: 0,
  // 131, 6, 137 and so on. The megabyte therefore holds NUL, CR and LF many times over.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 256);
  // The value with NUL bytes is built with its length, 11, because a plain literal would end at
  // the first NUL. The one starting with "*3" looks like protocol text and must be stored as data.
  const std::string values[] = {
      "plain",
      "with spaces in it",
      "line\r\nbreak",
      std::string("nul\0inside\0", 11),
      "*3\r\n$3\r\nDEL\r\n$1\r\nk\r\n",
      "",
      big,
  };
  for (const auto& v : values) {
    SCOPED_TRACE(testing::Message() << "value of " << v.size() << " bytes");
    // The key takes up to 16 bytes of the value, so line breaks and NULs are tried in keys and
    // field names too. For the empty value the key is just "key ".
    const std::string key = "key " + v.substr(0, 16);

    ASSERT_FALSE(c->Set(key, v));
    auto [got, err] = c->Get(key);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, v);

    auto [added, herr] = c->HSet("hash", key, v);
    ASSERT_FALSE(herr) << herr.Text();
    EXPECT_EQ(added, 1);
    auto [hgot, hgerr] = c->HGet("hash", key);
    ASSERT_FALSE(hgerr) << hgerr.Text();
    EXPECT_EQ(hgot, v);
    auto [all, aerr] = c->HGetAll("hash");
    ASSERT_FALSE(aerr);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->first, key);
    EXPECT_EQ(all.begin()->second, v);
    // Redis removes a hash with its last field, so after this and the Del below the database must
    // be empty again. The next round also needs it: HSet has to report a new field and HGetAll a
    // single entry.
    auto [hdel, hderr] = c->HDel("hash", key);
    ASSERT_FALSE(hderr);
    EXPECT_EQ(hdel, 1);

    auto [echo, eerr] = c->Eval("return ARGV[1]", {}, {v});
    ASSERT_FALSE(eerr) << eerr.Text();
    EXPECT_EQ(echo.type, Reply::Type::String);
    EXPECT_EQ(echo.str, v);

    auto [receivers, perr] = c->Publish("chan " + v.substr(0, 8), v);
    ASSERT_FALSE(perr);
    EXPECT_EQ(receivers, 0);

    auto [deleted, derr] = c->Del(key);
    ASSERT_FALSE(derr);
    EXPECT_EQ(deleted, 1);
    // Nothing else was created by an argument split in two.
    EXPECT_EQ(srv().Command({"DBSIZE"}), "0");
  }
}

// Nil has to be distinguishable from a stored empty string, since both come with the value "".
TEST_F(RedisClientTest, MissingKeyOrFieldIsNil) {
  auto c = NewClient();
  ASSERT_EQ(c->HSet("h", "present", "1").second, errors::Error());
  struct Case {
    std::string name;
    std::function<errors::Result<std::string>()> call;
  } cases[] = {
      {"GET missing key", [&] { return c->Get("nope"); }},
      {"HGET missing key", [&] { return c->HGet("nope", "f"); }},
      {"HGET missing field", [&] { return c->HGet("h", "absent"); }},
  };
  for (const auto& cs : cases) {
    auto [v, err] = cs.call();
    EXPECT_TRUE(err == Nil) << cs.name << ": " << err.Text();
    EXPECT_TRUE(errors::Is(err, Nil)) << cs.name;
    EXPECT_EQ(v, "") << cs.name;
  }
  // An empty stored value is a value, not Nil.
  ASSERT_FALSE(c->Set("empty", ""));
  auto [v, err] = c->Get("empty");
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "");
}

TEST_F(RedisClientTest, DeleteAndExpire) {
  auto c = NewClient();
  ASSERT_FALSE(c->Set("a", "1"));
  ASSERT_FALSE(c->Set("b", "2"));
  // Only keys that existed are counted: "a" and "b" give 2, and "missing" adds nothing.
  auto [n, err] = c->Del("a", "b", "missing");
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 2);

  ASSERT_FALSE(c->Set("t", "x"));
  auto [set, eerr] = c->Expire("t", 86400s);
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(set);
  int64_t ttl = std::stoll(srv().Command({"TTL", "t"}));
  // The TTL is already running down, so a range is checked rather than 86400 itself.
  EXPECT_GT(ttl, 86000);
  EXPECT_LE(ttl, 86400);
  auto [none, nerr] = c->Expire("missing", 10s);
  ASSERT_FALSE(nerr);
  EXPECT_FALSE(none);

  ASSERT_FALSE(c->Set("ex", "x", 100s));
  ttl = std::stoll(srv().Command({"TTL", "ex"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 100);
  ASSERT_FALSE(c->Set("forever", "x"));
  // Redis answers -1 for a key that exists without an expiry, which shows that the default ttl of
  // zero sends no EX.
  EXPECT_EQ(srv().Command({"TTL", "forever"}), "-1");

  ASSERT_FALSE(c->HSet("h", "f1", "1").second);
  ASSERT_FALSE(c->HSet("h", "f2", "2").second);
  auto [replaced, rerr] = c->HSet("h", "f2", "3");
  ASSERT_FALSE(rerr);
  EXPECT_EQ(replaced, 0);
  auto [hn, herr] = c->HDel("h", "f1", "f2", "f3");
  ASSERT_FALSE(herr);
  EXPECT_EQ(hn, 2);
}

TEST_F(RedisClientTest, DoGivesTypedReplies) {
  auto c = NewClient();
  auto [ok, err] = c->Do({"SET", "n", "41"});
  ASSERT_FALSE(err);
  EXPECT_EQ(ok.type, Reply::Type::Status);
  EXPECT_EQ(ok.str, "OK");

  auto [incr, ierr] = c->Do({"INCR", "n"});
  ASSERT_FALSE(ierr);
  EXPECT_EQ(incr.type, Reply::Type::Integer);
  EXPECT_EQ(incr.integer, 42);

  ASSERT_FALSE(c->Do(std::vector<std::string>{"RPUSH", "l", "a", std::string("b\0c", 3)}).second);
  auto [list, lerr] = c->Do({"LRANGE", "l", "0", "-1"});
  ASSERT_FALSE(lerr);
  ASSERT_EQ(list.type, Reply::Type::Array);
  ASSERT_EQ(list.elements.size(), 2u);
  EXPECT_EQ(list.elements[1].str, std::string("b\0c", 3));

  // Do passes a nil reply on without an error; it is Get and HGet that turn it into the Nil error.
  auto [nil, nerr] = c->Do({"GET", "missing"});
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(nil.IsNil());
}

// A command that blocks on the server (BLPOP on an empty list for 0.2 s)
// shows as one Redis wait of that length.
TEST_F(RedisClientTest, BlockedCommandCountsAsOneWait) {
  auto c = NewClient();
  waits::Total before = waits::Read(waits::Kind::kRedis);
  auto [r, err] = c->Do({"BLPOP", "nothing-here", "0.2"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.IsNil());
  // The client is new, so this command also opens the connection, yet the count may rise by one
  // only. Differences are compared because the totals may already hold earlier waits.
  EXPECT_EQ(waits::Read(waits::Kind::kRedis).count, before.count + 1);
  EXPECT_GE(waits::Read(waits::Kind::kRedis).time - before.time, 200ms);
}

TEST_F(RedisClientTest, ServerErrorsKeepTheServerText) {
  auto c = NewClient();
  ASSERT_FALSE(c->Set("s", "text"));
  auto [v, err] = c->HGet("s", "f");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "WRONGTYPE Operation against a key holding the wrong kind of value");

  auto [r, derr] = c->Do({"NOSUCHCOMMAND", "x"});
  ASSERT_TRUE(derr);
  EXPECT_EQ(r.type, Reply::Type::Error);
  // Conn::Do makes the error from the reply's own text and still returns the reply, so both carry
  // the same string.
  EXPECT_EQ(derr.Text(), r.str);
  EXPECT_TRUE(r.str.starts_with("ERR unknown command")) << r.str;

  auto [e, eerr] = c->Eval("return redis.error_reply('MYERR claim refused')", {}, {});
  ASSERT_TRUE(eerr);
  EXPECT_EQ(eerr.Text(), "MYERR claim refused");

  // The connection survives error replies.
  EXPECT_FALSE(c->Ping());
  // An error reply is a complete answer and does not mark the connection broken, so the first
  // connection served all of these calls.
  EXPECT_EQ(c->Stats().dials, 1u);
}

TEST_F(RedisClientTest, EvalReadsAndClearsAsOneStep) {
  // A claim read and cleared by a script is granted to exactly one of many
  // concurrent callers.
  constexpr std::string_view kClaim =
      "local v = redis.call('HGET', KEYS[1], ARGV[1])\n"
      "if v then redis.call('HDEL', KEYS[1], ARGV[1]) end\n"
      "return v";
  auto c = NewClient();
  for (int round = 0; round < 20; ++round) {
    ASSERT_FALSE(c->HSet("claims", "player", "1500").second);
    std::atomic<int> granted{0}, empty{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Inside Lua a missing field reads as false, and returning false gives a nil reply. A
        // caller that comes too late therefore sees nil, not an error.
        auto [r, err] = c->Eval(kClaim, {"claims"}, {"player"});
        if (err) {
          ++failed;
        } else if (r.type == Reply::Type::String && r.str == "1500") {
          ++granted;
        } else if (r.IsNil()) {
          ++empty;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(granted.load(), 1);
    // Eight callers minus the one granted leaves seven. A reply of any other kind is counted
    // nowhere and would make this sum fall short.
    EXPECT_EQ(empty.load(), 7);
  }
}

TEST_F(RedisClientTest, DatabaseNumberIsSelected) {
  Options o3 = ServerOptions(srv());
  o3.db = 3;
  auto c3 = NewClient(o3);
  auto c0 = NewClient();
  ASSERT_FALSE(c3->Set("only-in-3", "v"));
  EXPECT_TRUE(c0->Get("only-in-3").second == Nil);
  auto [v, err] = c3->Get("only-in-3");
  ASSERT_FALSE(err);
  EXPECT_EQ(v, "v");
  // INFO keyspace lists only databases that hold keys, so a missing "db0:" proves that nothing was
  // written to database 0.
  std::string keyspace = srv().Command({"INFO", "keyspace"});
  EXPECT_NE(keyspace.find("db3:keys=1,"), std::string::npos) << keyspace;
  EXPECT_EQ(keyspace.find("db0:"), std::string::npos) << keyspace;

  Options bad = ServerOptions(srv());
  bad.db = 100000;
  // The SELECT sent while dialling is refused, and the server's text has to reach the caller
  // through Init's PING.
  auto [client, perr] = Init(bad.addr, bad.password, bad.db, 0, 0);
  ASSERT_TRUE(perr);
  EXPECT_NE(perr.Text().find("DB index is out of range"), std::string::npos) << perr.Text();
}

TEST_F(RedisClientTest, RedialsAfterServerKilledConnections) {
  auto c = NewClient();
  ASSERT_FALSE(c->Set("k", "v"));
  ASSERT_EQ(c->Stats().dials, 1u);
  ASSERT_GE(srv().KillClients("normal"), 1);

  // The server has closed the idle connection, which Conn::Healthy can tell by peeking at the
  // socket before anything is sent. The command has not run yet, so it can go out on a new
  // connection without the caller noticing.
  auto [v, err] = c->Get("k");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v, "v");
  PoolStats s = c->Stats();
  // Two dials are the first connection and its replacement; the dead one counts as stale and no
  // longer as open.
  EXPECT_EQ(s.dials, 2u);
  EXPECT_EQ(s.stale, 1u);
  EXPECT_EQ(s.open, 1);
}

TEST_F(RedisClientTest, RedialsAfterServerRestart) {
  auto c = NewClient();
  ASSERT_FALSE(c->Ping());
  ASSERT_TRUE(srv().Restart()) << srv().error();
  EXPECT_FALSE(c->Ping());
  ASSERT_FALSE(c->Set("after", "restart"));
  EXPECT_EQ(c->Get("after").first, "restart");
}

TEST_F(RedisClientTest, ReadTimeoutDropsTheConnection) {
  Options o = ServerOptions(srv());
  o.read_timeout = 300ms;
  auto c = NewClient(o);
  auto start = std::chrono::steady_clock::now();
  // The server would hold this command for 20 s, but Conn::Receive gives up after 300 ms without
  // data and marks the connection broken. If it were reused, the late BLPOP reply would be taken
  // as the answer to the next command.
  auto [r, err] = c->Do({"BLPOP", "never-filled", "20"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "redis: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(c->Stats().open, 0);
  EXPECT_FALSE(c->Ping());
  EXPECT_EQ(c->Stats().dials, 2u);
}

TEST_F(RedisClientTest, WaitsForAFreeConnectionUpToPoolTimeout) {
  Options o = ServerOptions(srv());
  o.pool_size = 1;
  o.pool_timeout = 300ms;
  // Longer than the test needs, so the blocked BLPOP keeps the only connection until an item
  // arrives instead of timing out.
  o.read_timeout = 60s;
  auto c = NewClient(o);
  errors::Result<Reply> blocked;
  std::thread holder([&] { blocked = c->Do({"BLPOP", "queue", "0"}); });
  // Ping may start only once the server reports the blocked client; earlier, it could get the
  // connection before the holder thread does.
  ASSERT_TRUE(Eventually([&] {
    return srv().Command({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos;
  }));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->Ping() == ErrPoolTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(c->Stats().timeouts, 1u);

  // Pushed through the server handle because the client's one connection is taken. BLPOP then
  // answers with two elements, the list name and the item.
  ASSERT_EQ(srv().Command({"LPUSH", "queue", "item"}), "1");
  holder.join();
  ASSERT_FALSE(blocked.second) << blocked.second.Text();
  ASSERT_EQ(blocked.first.elements.size(), 2u);
  EXPECT_EQ(blocked.first.elements[1].str, "item");
  // The connection is free again.
  EXPECT_FALSE(c->Ping());
}

TEST_F(RedisClientTest, ConcurrentUseStaysWithinThePool) {
  Options o = ServerOptions(srv());
  o.pool_size = 4;
  auto c = NewClient(o);
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string key = "own-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Values never repeat between threads, since the round stays below 100000: thread 3 in
        // round 7 writes 300007. A reply delivered to the wrong caller would show as a mismatch.
        std::string value = std::to_string(t * 100000 + i);
        if (c->Do({"INCR", "counter"}).second) ++failures;
        if (c->Set(key, value)) ++failures;
        auto [got, err] = c->Get(key);
        if (err || got != value) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 200 rounds is 1600, so no INCR was lost or run twice.
  EXPECT_EQ(c->Get("counter").first, std::to_string(kThreads * kRounds));
  PoolStats s = c->Stats();
  EXPECT_LE(s.open, 4);
  EXPECT_LE(s.dials, 4u);
  EXPECT_EQ(s.timeouts, 0u);
}

// Errors after which the command may have run on the server, and those
// after which it certainly did not.
TEST_F(RedisClientTest, TellsWhenACommandMayHaveRun) {
  Options o = ServerOptions(srv());
  o.read_timeout = 300ms;
  auto c = NewClient(o);
  auto [timed_out, terr] = c->Do({"BLPOP", "never-filled", "20"});
  EXPECT_TRUE(terr == ErrTimeout);
  EXPECT_TRUE(OutcomeUnknown(terr));

  // A second client with a long read time-out, so that the killed connection ends the command and
  // not ErrTimeout.
  Options slow = ServerOptions(srv());
  slow.read_timeout = 60s;
  auto k = NewClient(slow);
  errors::Result<Reply> killed;
  std::thread holder([&] { killed = k->Do({"BLPOP", "never-filled", "0"}); });
  ASSERT_TRUE(Eventually([&] {
    return srv().Command({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos;
  }));
  ASSERT_GE(srv().KillClients("normal"), 1);
  holder.join();
  // Conn::Do keeps ErrTimeout as it is and wraps other failures after sending in
  // ErrLostMidCommand; OutcomeUnknown has to recognise both.
  EXPECT_TRUE(errors::Is(killed.second, ErrLostMidCommand)) << killed.second.Text();
  EXPECT_TRUE(OutcomeUnknown(killed.second));

  auto [refused, rerr] = c->Eval("return redis.error_reply('no')", {}, {});
  EXPECT_TRUE(rerr);
  // The server answered, so the outcome is known even though it is an error. After Close nothing
  // is sent at all.
  EXPECT_FALSE(OutcomeUnknown(rerr));
  c->Close();
  EXPECT_FALSE(OutcomeUnknown(c->Ping()));
}

// A call with a bound of its own ends by then on a stopped server, on an idle
// connection and on a new one (whose AUTH waits), and afterwards the
// connection serves with the client's own time-out again.
TEST_F(RedisClientTest, EvalWithinItsOwnBound) {
  // This test stops the server process, so it uses one of its own; a failed assertion before
  // Resume would otherwise leave the shared server stopped for later tests.
  RedisServer own;
  ASSERT_TRUE(own.Start()) << own.error();
  std::string info = own.Command({"INFO", "server"});
  // "process_id:" is 11 characters long, and stoi stops at the line break after the number.
  pid_t pid = std::stoi(info.substr(info.find("process_id:") + 11));
  Options o = ServerOptions(own);
  o.read_timeout = 20s;
  o.dial_timeout = 20s;
  auto c = NewClient(o);
  // Leaves one idle connection in the pool for the first round of the loop below.
  ASSERT_FALSE(c->Ping());

  ASSERT_TRUE(own.Pause());
  // The stop signal may take effect a little later, so the process state is polled. In /proc stat
  // the state letter stands two places after the ")" closing the program name, as in "123 (name)
  // T"; the last ")" is searched because the name may contain one itself.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  }));
  // The order matters: the first call times out on the idle connection, which is then dropped, so
  // the second has to open a new one.
  for (const char* conn : {"idle", "new"}) {
    auto start = std::chrono::steady_clock::now();
    auto [r, err] = c->Eval("return 1", {}, {}, 300ms);
    EXPECT_TRUE(OutcomeUnknown(err)) << conn << ": " << err.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << conn;  // far below 20 s
  }
  ASSERT_TRUE(own.Resume());

  auto [seven, err] = c->Eval("return 7", {}, {}, 5s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(seven.integer, 7);
  // The same connection waits a whole second again.
  auto [nil, berr] = c->Do({"BLPOP", "never-filled", "1"});
  EXPECT_FALSE(berr) << berr.Text();
  // Neither the 5 s bound nor the one-second wait broke the connection, so the one opened after
  // Resume is still in the pool.
  EXPECT_EQ(c->Stats().open, 1);
}

TEST_F(RedisClientTest, ClosedClientRefusesCommands) {
  auto c = NewClient();
  ASSERT_FALSE(c->Ping());
  c->Close();
  EXPECT_TRUE(c->Ping() == ErrClosed);
  EXPECT_TRUE(c->Get("k").second == ErrClosed);
  // Close also drops the idle connection that the first Ping left behind.
  EXPECT_EQ(c->Stats().open, 0);
}

}  // namespace
}  // namespace sharesrv::redis
