/*
 * Registers, deregisters and lists service instances through Nacos' HTTP API, and keeps two
 * background jobs going: beats for ephemeral instances and polls for subscribers. The client's
 * methods work on a Core that both threads also hold, so a thread left running still finds its
 * state. Requests go through Core::Call, which moves on to another server when one cannot be
 * reached. The threads start on first need, copy what they need under `mu`, and do their requests
 * and callbacks without it. Stopping sets flags under `mu`, wakes the threads, cuts their requests
 * short and joins them with a bound.
 */
#include "morvex/registry/nacos/naming.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "morvex/log.h"
#include "morvex/registry/nacos/http.h"
#include "morvex/util/escape.h"
#include "pkg/json/quote.h"
#include "pkg/log/log.h"
#include "pkg/task/outside.h"
#include "pkg/time/clock.h"

namespace morvex::nacos {
namespace {

namespace log = sharesrv::log;

constexpr std::string_view kDefaultGroup = "DEFAULT_GROUP";
constexpr int64_t kBeatUnknownInstance = 20404;

// Peer text for our own messages: bounded, escaped like every peer text in
// the framework's lines.
std::string Printable(std::string_view s, size_t max = 200) {
  if (s.size() <= max) return morvex::util::EscapeForLog(s);
  // The cut is made before escaping, so the limit counts the peer's raw bytes and the printed text
  // can be longer.
  return morvex::util::EscapeForLog(s.substr(0, max)) + "...";
}

// Used for requests and for map keys alike, so an empty group and the default group written out
// mean the same instance or query.
std::string GroupOr(const std::string& g) {
  return g.empty() ? std::string(kDefaultGroup) : g;
}

// Skips empty names, so {"a", "", "b"} gives "a,b". The order is kept, and the poller therefore
// treats "a,b" and "b,a" as two queries.
std::string JoinClusters(const std::vector<std::string>& clusters) {
  std::string out;
  for (const auto& c : clusters) {
    if (c.empty()) continue;
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// Keys and values are quoted as JSON strings, so their content cannot break the object; an empty
// map gives "{}".
std::string MetadataJSON(const std::map<std::string, std::string>& md) {
  std::string out = "{";
  for (const auto& [k, v] : md) {
    if (out.size() > 1) out += ',';
    sharesrv::json::AppendQuoted(out, k);
    out += ':';
    sharesrv::json::AppendQuoted(out, v);
  }
  out += '}';
  return out;
}

// A thread that can be joined with a bound: when it does not end in time it
// is left to finish on its own (it holds the state it uses).
struct Worker {
  std::thread thread;
  // Becomes ready when the body has returned. std::thread has no join with a time limit, so Join
  // waits on this instead.
  std::future<void> done;

  template <typename F>
  void Start(F body) {
    std::promise<void> p;
    done = p.get_future();
    thread = std::thread([body = std::move(body), p = std::move(p)]() mutable {
      body();
      p.set_value();
    });
  }

  void Join(std::chrono::milliseconds bound, std::string_view name) {
    if (!thread.joinable()) return;
    // A thread cannot join itself. After the detach the loop ends by itself once the callback
    // returns and it sees the stop flags.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a callback stopping its own client
      return;
    }
    if (done.wait_for(bound) == std::future_status::ready) {
      // The body has already returned, so this waits only for the thread's last steps.
      thread.join();
    } else {
      log::Errorw("nacos: thread did not stop in time, left running", "thread", name, "bound",
                  bound);
      // From here on the thread is no longer joinable, so a second Join returns at once. What the
      // body uses must be owned by the body itself, as the loops own their Core.
      thread.detach();
    }
  }
};

// What one subscriber asked for and what it was last told. `delivered` separates "nothing sent
// yet" from "an empty list was sent", so a first empty result still reaches the callback.
struct Subscription {
  std::string service;
  std::string group;
  std::vector<std::string> clusters;
  NamingClient::Callback cb;
  bool delivered = false;
  std::vector<Instance> last;
};

}  // namespace

// The state shared by the client and its threads, held by shared_ptr. `mu` is not held during HTTP
// requests or callbacks, because either may take long and a callback may call the client again.
struct NamingClient::Core {
  ClientConfig cfg;
  std::vector<ServerConfig> servers;
  HttpClient http;
  // Only a hint where to begin: threads may overwrite each other's value, which changes the order
  // of the attempts but not which servers are tried.
  mutable std::atomic<size_t> next_server{0};  // the server that answered last

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                         // guarded by mu
  bool poll_stopped = false;                   // guarded by mu
  std::atomic<bool> poll_cancel{false};        // set with poll_stopped: cuts a poll short
  std::map<std::string, RegisterParam> beats;  // guarded by mu; by instance key
  std::map<uint64_t, Subscription> subs;       // guarded by mu
  uint64_t next_sub = 1;                       // guarded by mu
  Worker beater;                               // started under mu
  Worker poller;                               // started under mu

  Core(ClientConfig c, std::vector<ServerConfig> s)
      : cfg(std::move(c)), servers(std::move(s)), http(cfg.timeout) {}

  // Slashes around the context path are normalised: "nacos/" becomes "/nacos", and "/" becomes
  // empty. An IPv6 address such as ::1 gets brackets, since its colons would otherwise run into
  // the port.
  std::string URL(const ServerConfig& s, std::string_view path) const {
    std::string ctx = s.contextPath;
    if (!ctx.empty() && ctx.front() != '/') ctx.insert(ctx.begin(), '/');
    while (!ctx.empty() && ctx.back() == '/') ctx.pop_back();
    bool v6 = s.ipAddr.find(':') != std::string::npos && s.ipAddr.front() != '[';
    std::string host = v6 ? "[" + s.ipAddr + "]" : s.ipAddr;
    return fmt::format("http://{}:{}{}{}", host, s.port, ctx, path);
  }

  // One request, to the servers in turn until one answers. Parameters go in
  // the query for GET and DELETE, in a form body otherwise.
  errors::Result<HttpReply> Call(std::string_view method, std::string_view path, Params params,
                                 const std::atomic<bool>* cancel = nullptr) const {
    if (!cfg.namespaceId.empty()) params.emplace_back("namespaceId", cfg.namespaceId);
    std::string form = EncodeForm(params);
    bool in_query = method == "GET" || method == "DELETE";
    errors::Error last;
    size_t first = next_server.load();
    for (size_t i = 0; i < servers.size(); ++i) {
      // With three servers and `first` 2 the order is 2, 0, 1, so each server is tried once per
      // call.
      const ServerConfig& s = servers[(first + i) % servers.size()];
      std::string url = URL(s, path);
      if (in_query) url += "?" + form;
      auto [reply, err] = http.Do(method, url, in_query ? std::string() : form, cancel);
      // Any HTTP status counts as an answer, so a reply of 500 is returned and not tried on the
      // next server.
      if (!err) return {std::move(reply), {}};
      last = err;
      // Later calls start behind the server that just failed and do not wait for its time-out
      // again.
      next_server.store((first + i + 1) % servers.size());
    }
    return {HttpReply{}, last};
  }

  // A reply with status 200 and body "ok" is accepted; another 200 is a refusal.
  errors::Result<bool> Accepted(std::string_view what, errors::Result<HttpReply> r) const {
    auto& [reply, err] = r;
    if (err) return {false, err};
    if (reply.status != 200) {
      return {false, errors::Errorf("nacos: {} failed, status {}: {}", what, reply.status,
                                    Printable(reply.body))};
    }
    // A refusal is false without an error, so callers have to check both halves of the result.
    return {reply.body == "ok", {}};
  }

  // Only sends the request and leaves the beats alone, so Beat can use it too without taking `mu`.
  errors::Result<bool> Register(const RegisterParam& p) const {
    Params params{{"serviceName", p.serviceName},
                  {"groupName", GroupOr(p.groupName)},
                  {"ip", p.ip},
                  {"port", std::to_string(p.port)},
                  {"weight", fmt::format("{}", p.weight)},
                  {"enabled", p.enabled ? "true" : "false"},
                  {"healthy", p.healthy ? "true" : "false"},
                  {"ephemeral", p.ephemeral ? "true" : "false"}};
    if (!p.clusterName.empty()) params.emplace_back("clusterName", p.clusterName);
    if (!p.metadata.empty()) params.emplace_back("metadata", MetadataJSON(p.metadata));
    return Accepted("register", Call("POST", "/v1/ns/instance", std::move(params)));
  }

  errors::Result<std::vector<Instance>> List(const std::string& service, const std::string& group,
                                             const std::vector<std::string>& clusters,
                                             bool healthy_only,
                                             const std::atomic<bool>* cancel = nullptr) const {
    Params params{{"serviceName", service}, {"groupName", GroupOr(group)}};
    std::string cl = JoinClusters(clusters);
    if (!cl.empty()) params.emplace_back("clusters", cl);
    params.emplace_back("healthyOnly", healthy_only ? "true" : "false");
    auto [reply, err] = Call("GET", "/v1/ns/instance/list", std::move(params), cancel);
    if (err) return {{}, err};
    // Reported as an error, so a poll keeps its last list and does not take a failing server for a
    // service without instances.
    if (reply.status != 200) {
      return {
          {},
          errors::Errorf("nacos: list failed, status {}: {}", reply.status, Printable(reply.body))};
    }
    return ParseInstanceList(reply.body);
  }

  // Reports one instance as alive and registers it again when Nacos no longer knows it. Failures
  // are only logged; the next round tries again.
  void Beat(const RegisterParam& p) const {
    std::string beat = "{\"cluster\":";
    sharesrv::json::AppendQuoted(beat, p.clusterName);
    beat += ",\"ip\":";
    sharesrv::json::AppendQuoted(beat, p.ip);
    beat += fmt::format(",\"metadata\":{},\"port\":{},\"scheduled\":true,\"serviceName\":",
                        MetadataJSON(p.metadata), p.port);
    // Inside the beat the service name carries its group, as in "DEFAULT_GROUP@@merchant", while
    // the request parameters send the two apart.
    sharesrv::json::AppendQuoted(beat, GroupOr(p.groupName) + "@@" + p.serviceName);
    beat += fmt::format(",\"weight\":{}}}", p.weight);
    Params params{{"serviceName", p.serviceName},
                  {"groupName", GroupOr(p.groupName)},
                  {"ip", p.ip},
                  {"port", std::to_string(p.port)},
                  {"ephemeral", "true"},
                  {"beat", beat}};
    if (!p.clusterName.empty()) params.emplace_back("clusterName", p.clusterName);
    auto [reply, err] = Call("PUT", "/v1/ns/instance/beat", std::move(params));
    if (!err && reply.status != 200) {
      // A bad status is turned into `err`, so it skips the parsing and shares the log line below
      // with transport and parse errors.
      err =
          errors::Errorf("nacos: beat failed, status {}: {}", reply.status, Printable(reply.body));
    }
    int64_t code = 0;
    if (!err) std::tie(code, err) = ParseBeatCode(reply.body);
    if (err) {
      log::Warnw("nacos: beat failed", "service", p.serviceName, "ip", p.ip, "port", p.port, "err",
                 err);
      return;
    }
    if (code != kBeatUnknownInstance) return;
    // Nacos lost the instance (its beats lapsed or it restarted): announce it again.
    auto [ok, rerr] = Register(p);
    if (rerr || !ok) {
      log::Warnw("nacos: register again failed", "service", p.serviceName, "ip", p.ip, "port",
                 p.port, "err", rerr ? rerr : errors::New("refused"));
    }
  }

  static std::string Key(const std::string& service, const std::string& group,
                         const std::string& cluster, const std::string& ip, uint64_t port) {
    return fmt::format("{}@@{}#{}#{}:{}", GroupOr(group), service, cluster, ip, port);
  }

  static void BeatLoop(const std::shared_ptr<Core>& self) {
    sharesrv::task::OutsideThread outside("nacos beat");
    std::unique_lock lk(self->mu);
    while (!self->closed) {
      // The first beat comes one interval after the start. The wait releases `mu`, and its
      // condition keeps a wake-up meant for the poller from causing an early beat.
      self->cv.wait_for(lk, self->cfg.beatInterval, [&] { return self->closed; });
      if (self->closed) break;
      std::vector<RegisterParam> batch;
      // Copied, so the requests run without `mu` while instances are added or removed.
      for (const auto& [k, p] : self->beats) batch.push_back(p);
      lk.unlock();
      for (const auto& p : batch) self->Beat(p);
      lk.lock();
    }
  }

  // Once per interval, fetches the list of each distinct query and calls the subscribers whose
  // list has changed. It ends on Close or StopPolling, whereas the beat loop ends only on Close.
  static void PollLoop(const std::shared_ptr<Core>& self) {
    sharesrv::task::OutsideThread outside("nacos poll");
    std::unique_lock lk(self->mu);
    auto stopping = [&] { return self->closed || self->poll_stopped; };
    while (!stopping()) {
      self->cv.wait_for(lk, self->cfg.pollInterval, stopping);
      if (stopping()) break;
      // One request per distinct query, however many subscribe to it.
      struct Query {
        const Subscription* sub;
        std::vector<uint64_t> ids;
      };
      std::map<std::string, Query> queries;
      for (auto& [id, s] : self->subs) {
        auto& q = queries[GroupOr(s.group) + "@@" + s.service + "#" + JoinClusters(s.clusters)];
        // Points into `subs` and is valid only while `mu` is held; the fields are therefore copied
        // into `work` before the unlock.
        if (q.ids.empty()) q.sub = &s;
        q.ids.push_back(id);
      }
      std::vector<
          std::tuple<std::string, std::string, std::vector<std::string>, std::vector<uint64_t>>>
          work;
      for (auto& [k, q] : queries)
        work.emplace_back(q.sub->service, q.sub->group, q.sub->clusters, q.ids);
      lk.unlock();
      for (auto& [service, group, clusters, ids] : work) {
        // Asks for unhealthy instances too, so subscribers have to look at the flags themselves.
        auto [list, err] = self->List(service, group, clusters, false, &self->poll_cancel);
        if (err) {
          // The request was cut short by StopPolling, which is no failure worth a log line.
          if (self->poll_cancel.load()) break;
          log::Warnw("nacos: poll failed, keeping the last list", "service", service, "err", err);
          continue;
        }
        std::vector<Callback> calls;
        {
          std::lock_guard g(self->mu);
          // Leaving the block releases `g` first, so the lock after the loop does not block on
          // this same thread.
          if (stopping()) break;
          for (uint64_t id : ids) {
            auto it = self->subs.find(id);
            // Unsubscribed while the request was running.
            if (it == self->subs.end()) continue;
            // Compares by value and position, so the same hosts in another order count as a
            // change.
            if (it->second.delivered && it->second.last == list) continue;
            it->second.delivered = true;
            it->second.last = list;
            calls.push_back(it->second.cb);
          }
        }
        // Runs on copies without `mu`, so a callback may subscribe, unsubscribe or close the
        // client. A callback already copied can still run just after its Unsubscribe has returned.
        for (auto& cb : calls) cb(list);
      }
      lk.lock();
    }
  }
};

errors::Result<std::unique_ptr<NamingClient>> NamingClient::New(ClientConfig cfg,
                                                                std::vector<ServerConfig> servers) {
  // Core relies on this: Call divides by the number of servers and would return neither reply nor
  // error without one.
  if (servers.empty()) return {nullptr, errors::New("nacos: no server configured")};
  for (const auto& s : servers) {
    if (s.ipAddr.empty() || s.port == 0 || s.port > 65535) {
      return {nullptr, errors::Errorf("nacos: invalid server config[{}:{}]", s.ipAddr, s.port)};
    }
  }
  if (!cfg.errorLog) cfg.errorLog = &ConsoleError;
  auto core = std::make_shared<Core>(std::move(cfg), std::move(servers));
  return {std::unique_ptr<NamingClient>(new NamingClient(std::move(core))), errors::Error{}};
}

NamingClient::~NamingClient() {
  Close();
}

const ClientConfig& NamingClient::config() const {
  return core_->cfg;
}

std::chrono::milliseconds NamingClient::MaxRequestTime() const {
  // The worst case is a full time-out on each server in turn: three servers at 5 s take 15 s.
  return core_->cfg.timeout * static_cast<int64_t>(core_->servers.size());
}

errors::Result<bool> NamingClient::RegisterInstance(const RegisterParam& p) {
  auto [ok, err] = core_->Register(p);
  // Only an accepted ephemeral instance gets beats; a persistent one is finished here.
  if (err || !ok || !p.ephemeral) return {ok, err};
  std::lock_guard g(core_->mu);
  // Checked under the same lock that Close uses to set the flag, so no beater can start after
  // Close has gone on to join it.
  if (core_->closed) return {ok, {}};
  // Registering the same key again replaces the stored parameters, and the next beat carries the
  // new ones.
  core_->beats[Core::Key(p.serviceName, p.groupName, p.clusterName, p.ip, p.port)] = p;
  if (!core_->beater.thread.joinable()) {
    core_->beater.Start([core = core_] { Core::BeatLoop(core); });
  }
  return {ok, {}};
}

errors::Result<bool> NamingClient::DeregisterInstance(const DeregisterParam& p) {
  {
    std::lock_guard g(core_->mu);
    // Erased before the request, so later rounds do not beat for the instance and bring it back.
    // It stays erased even if the request fails.
    core_->beats.erase(Core::Key(p.serviceName, p.groupName, p.clusterName, p.ip, p.port));
  }
  Params params{{"serviceName", p.serviceName},
                {"groupName", GroupOr(p.groupName)},
                {"ip", p.ip},
                {"port", std::to_string(p.port)},
                {"ephemeral", p.ephemeral ? "true" : "false"}};
  if (!p.clusterName.empty()) params.emplace_back("clusterName", p.clusterName);
  return core_->Accepted("deregister", core_->Call("DELETE", "/v1/ns/instance", std::move(params)));
}

errors::Result<std::vector<Instance>> NamingClient::SelectInstances(
    const std::string& service, const std::string& group, const std::vector<std::string>& clusters,
    bool healthyOnly) {
  return core_->List(service, group, clusters, healthyOnly);
}

// Makes no request itself: the first list arrives through the callback, on the poll thread, up to
// one interval or more later. Ids start at 1, and 0 comes only with an error.
errors::Result<uint64_t> NamingClient::Subscribe(const std::string& service,
                                                 const std::string& group,
                                                 const std::vector<std::string>& clusters,
                                                 Callback cb) {
  std::lock_guard g(core_->mu);
  if (core_->closed || core_->poll_stopped) return {0, errors::New("nacos: polling stopped")};
  uint64_t id = core_->next_sub++;
  core_->subs[id] = Subscription{service, group, clusters, std::move(cb), false, {}};
  if (!core_->poller.thread.joinable()) {
    core_->poller.Start([core = core_] { Core::PollLoop(core); });
  }
  return {id, {}};
}

errors::Error NamingClient::Unsubscribe(uint64_t id) {
  std::lock_guard g(core_->mu);
  if (core_->subs.erase(id) == 0) return errors::New("nacos: unknown subscription");
  return {};
}

void NamingClient::StopPolling() {
  {
    std::lock_guard g(core_->mu);
    // Set under `mu`, so the poller cannot miss the wake-up between testing its condition and
    // going to sleep. The lock is released before Join because the poller needs it to finish.
    core_->poll_stopped = true;
  }
  // Cuts only the poll request short; beats and the client's direct requests go on.
  core_->poll_cancel.store(true);
  core_->cv.notify_all();
  core_->poller.Join(core_->cfg.stopTimeout, "poll");
}

// May be called again, as the destructor does after an explicit Close: the threads are then no
// longer joinable and both joins return at once. Each join has its own bound, so a stop can take
// up to two of them.
void NamingClient::Close() {
  {
    std::lock_guard g(core_->mu);
    core_->closed = true;
    core_->poll_stopped = true;
  }
  core_->cv.notify_all();
  // Must come before the joins, or a thread inside a request would hold them up. It also fails
  // later requests, so instances have to be deregistered before Close.
  core_->http.Abort();
  core_->beater.Join(core_->cfg.stopTimeout, "beat");
  core_->poller.Join(core_->cfg.stopTimeout, "poll");
}

void ConsoleError(const std::string& text) {
  morvex::CurrentLogger()->Error(text);
}

}  // namespace morvex::nacos
