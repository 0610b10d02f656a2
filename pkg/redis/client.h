#pragma once
// A thread-safe Redis client over a connection pool. Every command travels as
// an argument vector, so keys and values are binary-safe and never parsed
// as command text.
//
//   auto [client, err] = redis::Init("127.0.0.1:6379", password, 0, 0, 0);
//   auto [value, err2] = client->HGet("money_tree_share_money", open_id);
//   if (errors::Is(err2, redis::Nil)) { ... nothing stored ... }

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/redis/errors.h"
#include "pkg/redis/options.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/reply.h"
#include "pkg/redis/subscriber.h"

namespace sharesrv::redis {

class Client {
 public:
  // Nothing is dialled here; the first command opens the first connection.
  explicit Client(Options o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any command. A server error reply gives the reply (type Error) and an
  // error with the server's text; a lost connection is dropped and the error
  // returned (the command is not repeated, as it may have run: OutcomeUnknown
  // tells those errors).
  errors::Result<Reply> Do(std::span<const std::string_view> argv);
  errors::Result<Reply> Do(std::initializer_list<std::string_view> argv);
  errors::Result<Reply> Do(const std::vector<std::string>& argv);

  errors::Error Ping();

  // The value of a key; Nil when the key does not exist.
  errors::Result<std::string> Get(std::string_view key);
  // SET, with EX when ttl is above zero.
  errors::Error Set(std::string_view key, std::string_view value,
                    std::chrono::seconds ttl = std::chrono::seconds(0));
  // DEL of one or more keys; the number removed.
  template <typename... K>
  requires(sizeof...(K) > 0 && (std::convertible_to<const K&, std::string_view> &&
                                ...)) errors::Result<int64_t> Del(const K&... keys) {
    std::string_view argv[] = {"DEL", std::string_view(keys)...};
    return Int(argv);
  }
  // EXPIRE; false when the key does not exist.
  errors::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl);

  // The value of a hash field; Nil when the key or the field does not exist.
  errors::Result<std::string> HGet(std::string_view key, std::string_view field);
  // HSET of one field; 1 when the field is new, 0 when it was replaced.
  errors::Result<int64_t> HSet(std::string_view key, std::string_view field,
                               std::string_view value);
  // HDEL of one or more fields; the number removed.
  template <typename... F>
  requires(sizeof...(F) > 0 && (std::convertible_to<const F&, std::string_view> &&
                                ...)) errors::Result<int64_t> HDel(std::string_view key,
                                                                   const F&... fields) {
    std::string_view argv[] = {"HDEL", key, std::string_view(fields)...};
    return Int(argv);
  }
  // Every field of a hash; empty when the key does not exist.
  errors::Result<std::map<std::string, std::string>> HGetAll(std::string_view key);

  // PUBLISH; the number of subscribers that received the message.
  errors::Result<int64_t> Publish(std::string_view channel, std::string_view payload);

  // EVAL of a Lua script; the script runs atomically on the server, which is
  // how a read and the clearing of what was read become one step.
  errors::Result<Reply> Eval(std::string_view script, const std::vector<std::string>& keys,
                             const std::vector<std::string>& args);
  // EVAL under a bound of its own when that is shorter than the client's
  // time-outs: the wait for a connection, a new connection's dial and the
  // reply all end by `within` (ErrCallBound when it passed before sending).
  errors::Result<Reply> Eval(std::string_view script, const std::vector<std::string>& keys,
                             const std::vector<std::string>& args,
                             std::chrono::milliseconds within);

  // Subscribes to the channels on a connection of its own (not from the
  // pool) and delivers every message to `handler` on the subscriber's
  // thread. Returns once the server confirmed the subscription, or the
  // error of the first attempt.
  errors::Result<std::unique_ptr<Subscriber>> Subscribe(
      std::vector<std::string> channels, MessageHandler handler,
      ResubscribeHandler on_resubscribed = nullptr);

  // Closes the pool; later commands fail with ErrClosed. Subscribers made by
  // this client are closed by their owners.
  void Close();

  PoolStats Stats() const { return pool_.Stats(); }
  const Options& options() const { return pool_.options(); }

 private:
  errors::Result<Reply> DoWithin(std::span<const std::string_view> argv,
                                 std::chrono::milliseconds within);
  errors::Result<int64_t> Int(std::span<const std::string_view> argv);
  errors::Result<std::string> Bulk(std::span<const std::string_view> argv);

  Pool pool_;
};

// Makes a client for the address, password and database with the pool size
// and pool wait time (seconds); 0 keeps the defaults of Options. Sends one
// PING and returns the client together with the PING's error: the client is
// there even when the server cannot be reached, and the caller decides.
errors::Result<std::unique_ptr<Client>> Init(std::string_view addr, std::string_view password,
                                             int db, int pool_size, int timeout);

}  // namespace sharesrv::redis
