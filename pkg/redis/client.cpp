/*
 * Sends Redis commands over pooled connections and turns the replies into typed results. Most
 * typed methods build an argument list and pass it to Int or Bulk, which call Do and check the
 * reply type; Do takes a connection from the pool, runs the command and puts it back, and DoWithin
 * does the same under a time limit. Argument lists are views, so the strings behind them have to
 * live until the call returns. Subscribe hands the pool's options to a Subscriber and takes no
 * pooled connection.
 */
#include "pkg/redis/client.h"

#include <fmt/format.h>

#include "pkg/waits/waits.h"

namespace sharesrv::redis {
namespace {

errors::Error Unexpected(const Reply& r) {
  return errors::Errorf("redis: unexpected reply type {}", static_cast<int>(r.type));
}

// Lays out the command as EVAL, script, key count, keys, arguments; the count tells the server
// where the keys end. Two keys and one argument give 3 + 2 + 1 = 6 entries. The result points into
// the parameters, which is why the callers keep numkeys in a named string.
std::vector<std::string_view> EvalArgv(std::string_view script, std::string_view numkeys,
                                       const std::vector<std::string>& keys,
                                       const std::vector<std::string>& args) {
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVAL");
  argv.push_back(script);
  argv.push_back(numkeys);
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Client::Client(Options o) : pool_(Resolve(std::move(o))) {}

Client::~Client() {
  Close();
}

void Client::Close() {
  pool_.Close();
}

errors::Result<Reply> Client::Do(std::span<const std::string_view> argv) {
  // Started before Get, so the wait for a free connection is measured together with the command.
  waits::Timer timer(waits::Kind::kRedis);
  auto [conn, err] = pool_.Get();
  if (err) return {Reply{}, err};
  auto result = conn->Do(argv);
  // The connection goes back to the pool after a failed command too; the result was stored first
  // and is returned unchanged.
  pool_.Put(std::move(conn));
  return result;
}

errors::Result<Reply> Client::DoWithin(std::span<const std::string_view> argv,
                                       std::chrono::milliseconds within) {
  using std::chrono::milliseconds;
  waits::Timer timer(waits::Kind::kRedis);
  // One end time covers both the wait for a connection and the command: with a bound of 100 ms and
  // 30 ms spent in Get, the command has 70 ms left. The steady clock is not affected by changes to
  // the system time.
  const auto end = std::chrono::steady_clock::now() + within;
  auto [conn, err] = pool_.Get(within);
  if (err) return {Reply{}, err};
  const Options& o = pool_.options();
  // Rounding up keeps a rest of 0.4 ms as 1 ms, so the command is still tried. With nothing left
  // it is not sent, and the result stays ErrCallBound.
  auto left = std::chrono::ceil<milliseconds>(end - std::chrono::steady_clock::now());
  errors::Result<Reply> result{Reply{}, ErrCallBound};
  if (left > milliseconds(0)) result = conn->Do(argv, end);
  // A connection dialled under the bound carries the shortened time-out.
  conn->SetTimeout(o.read_timeout);
  pool_.Put(std::move(conn));
  return result;
}

errors::Result<Reply> Client::Do(std::initializer_list<std::string_view> argv) {
  return Do(std::span<const std::string_view>(argv.begin(), argv.size()));
}

errors::Result<Reply> Client::Do(const std::vector<std::string>& argv) {
  // The views point into argv, which the caller keeps alive for the whole call.
  std::vector<std::string_view> views(argv.begin(), argv.end());
  return Do(std::span<const std::string_view>(views));
}

errors::Result<int64_t> Client::Int(std::span<const std::string_view> argv) {
  auto [r, err] = Do(argv);
  if (err) return {0, err};
  // A reply of another type becomes an error instead of being read as 0.
  if (r.type != Reply::Type::Integer) return {0, Unexpected(r)};
  return {r.integer, {}};
}

errors::Result<std::string> Client::Bulk(std::span<const std::string_view> argv) {
  auto [r, err] = Do(argv);
  if (err) return {std::string(), err};
  // A missing key or field is reported as the Nil error, so callers can tell it from a stored
  // empty string.
  if (r.type == Reply::Type::Nil) return {std::string(), Nil};
  if (r.type != Reply::Type::String) return {std::string(), Unexpected(r)};
  return {std::move(r.str), errors::Error{}};
}

errors::Error Client::Ping() {
  auto [r, err] = Do({"PING"});
  if (err) return err;
  // Receiving some reply is not enough: anything but the status PONG counts as a failure.
  if (r.type != Reply::Type::Status || r.str != "PONG") return Unexpected(r);
  return {};
}

errors::Result<std::string> Client::Get(std::string_view key) {
  std::string_view argv[] = {"GET", key};
  return Bulk(argv);
}

errors::Error Client::Set(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
  errors::Result<Reply> res;
  // A zero or negative ttl sends a plain SET, which stores the key without expiry and in Redis
  // also removes a time to live it had before.
  if (ttl.count() > 0) {
    // Named so that the view in the argument list stays valid during the call.
    std::string secs = std::to_string(ttl.count());
    res = Do({"SET", key, value, "EX", secs});
  } else {
    res = Do({"SET", key, value});
  }
  return res.second;
}

errors::Result<bool> Client::Expire(std::string_view key, std::chrono::seconds ttl) {
  std::string secs = std::to_string(ttl.count());
  std::string_view argv[] = {"EXPIRE", key, secs};
  auto [n, err] = Int(argv);
  // Redis answers 1 when the expiry was set and 0 when the key does not exist. On an error n is 0,
  // so the result is false and the error has to be checked.
  return {n == 1, err};
}

errors::Result<std::string> Client::HGet(std::string_view key, std::string_view field) {
  std::string_view argv[] = {"HGET", key, field};
  return Bulk(argv);
}

// The number is that of fields newly added, so overwriting an existing field gives 0 and is not a
// failure.
errors::Result<int64_t> Client::HSet(std::string_view key, std::string_view field,
                                     std::string_view value) {
  std::string_view argv[] = {"HSET", key, field, value};
  return Int(argv);
}

errors::Result<std::map<std::string, std::string>> Client::HGetAll(std::string_view key) {
  std::map<std::string, std::string> out;
  auto [r, err] = Do({"HGETALL", key});
  if (err) return {std::move(out), err};
  // The reply is a flat list of field, value, field, value, so an odd length cannot be paired up.
  // A missing key comes back from Redis as an empty array and gives an empty map without an error.
  if (r.type != Reply::Type::Array || r.elements.size() % 2 != 0)
    return {std::move(out), Unexpected(r)};
  // Four elements give two entries, from indexes 0 and 1, then 2 and 3.
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    out.insert_or_assign(std::move(r.elements[i].str), std::move(r.elements[i + 1].str));
  }
  return {std::move(out), errors::Error()};
}

errors::Result<int64_t> Client::Publish(std::string_view channel, std::string_view payload) {
  std::string_view argv[] = {"PUBLISH", channel, payload};
  return Int(argv);
}

errors::Result<Reply> Client::Eval(std::string_view script, const std::vector<std::string>& keys,
                                   const std::vector<std::string>& args) {
  std::string numkeys = std::to_string(keys.size());
  auto argv = EvalArgv(script, numkeys, keys, args);
  return Do(std::span<const std::string_view>(argv));
}

errors::Result<Reply> Client::Eval(std::string_view script, const std::vector<std::string>& keys,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds within) {
  std::string numkeys = std::to_string(keys.size());
  auto argv = EvalArgv(script, numkeys, keys, args);
  return DoWithin(std::span<const std::string_view>(argv), within);
}

errors::Result<std::unique_ptr<Subscriber>> Client::Subscribe(std::vector<std::string> channels,
                                                              MessageHandler handler,
                                                              ResubscribeHandler on_resubscribed) {
  // A connection in subscribe mode is taken up by incoming messages, so the subscriber is started
  // from the options and not from a pooled connection.
  return Subscriber::Start(pool_.options(), std::move(channels), std::move(handler),
                           std::move(on_resubscribed));
}

errors::Result<std::unique_ptr<Client>> Init(std::string_view addr, std::string_view password,
                                             int db, int pool_size, int timeout) {
  Options o;
  o.addr = std::string(addr);
  o.password = std::string(password);
  o.db = db;
  o.pool_size = pool_size;
  // A timeout of zero or below becomes a zero duration, so a negative number does not reach the
  // pool.
  o.pool_timeout = std::chrono::seconds(timeout > 0 ? timeout : 0);
  auto client = std::make_unique<Client>(std::move(o));
  errors::Error err = client->Ping();
  // The client is returned even when the ping failed, so callers have to check the error and not
  // the pointer.
  return {std::move(client), err};
}

}  // namespace sharesrv::redis
