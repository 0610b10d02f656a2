/*
 * Serves a small part of the Nacos naming HTTP API from memory, so that clients can register, send
 * heartbeats and list instances without a real server. One background thread runs the io_context:
 * Accept makes a Session per connection, which reads a request, records it, and passes it to
 * Handle for a Reply. Tests change the same registry directly through Put, Remove and the setters,
 * so the registry and the test switches are guarded by mu. Registry, counts and port survive Stop,
 * so a later Start continues with them.
 */
#include "testing/nacos/nacos.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/json/quote.h"
#include "pkg/json/value.h"

namespace sharesrv::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Params = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// Returns -1 for a character that is no hex digit, which lets Unescape check both digits before it
// uses them.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form text: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it is
// kept as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Adds to `out` and overwrites a key that is already there, so the last value wins. "a=1&&b" gives
// a="1" and b="": empty pairs are skipped and a key without "=" gets an empty value.
void ReadForm(std::string_view s, Params& out) {
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      out[Unescape(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
}

// A service that already carries its group, such as "g@@svc", is kept and the group argument
// ignored; "svc" without a group becomes "DEFAULT_GROUP@@svc".
std::string FullName(const std::string& service, const std::string& group) {
  if (service.find("@@") != std::string::npos) return service;
  return (group.empty() ? std::string("DEFAULT_GROUP") : group) + "@@" + service;
}

// Missing or empty gives the default. Other text than exactly "true" is false, so "TRUE" and "1"
// are false too.
bool ReadBool(const Params& p, const std::string& key, bool def) {
  auto it = p.find(key);
  if (it == p.end() || it->second.empty()) return def;
  return it->second == "true";
}

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string type = "text/plain";
};

}  // namespace

// Held by shared_ptr because the accept handler and each session keep a reference to it while they
// are pending.
struct NacosStandIn::Impl : std::enable_shared_from_this<NacosStandIn::Impl> {
  struct Entry {
    NacosInstance inst;
    Clock::time_point last_beat;
  };
  // One service: namespace + "#" + "group@@name" -> instances in order of registration.
  using Services = std::map<std::string, std::vector<Entry>>;

  // Taken by both the test's threads and the server thread. It is not recursive: Find,
  // FindInstance, Expire and the route methods expect it to be held already and must not lock it.
  mutable std::mutex mu;
  Services services;                                       // guarded by mu
  int fail_status = 0;                                     // guarded by mu
  bool hold = false;                                       // guarded by mu
  // Requests that arrived during a hold, in order of arrival. Each entry keeps its session, and so
  // its connection, alive.
  std::vector<std::function<void()>> held;                 // guarded by mu
  std::chrono::milliseconds expiry{0};                     // guarded by mu
  std::map<std::string, int, std::less<>> counts;          // guarded by mu
  std::map<std::string, Params, std::less<>> last_params;  // guarded by mu
  int port = 0;

  // Non-null only while started, which is what Stop and Hold test. It is declared before the
  // acceptor, so the acceptor, which uses it, is destroyed first.
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;

  // An empty namespace and "public" are the same one: both give "public#DEFAULT_GROUP@@svc" for
  // that service.
  static std::string Key(const std::string& ns, const std::string& full) {
    return (ns.empty() ? std::string("public") : ns) + "#" + full;
  }

  std::vector<Entry>* Find(const std::string& key) {
    auto it = services.find(key);
    return it == services.end() ? nullptr : &it->second;
  }

  // The pointer refers into the service's vector, so it is valid only until an instance is added
  // or removed, and only under mu.
  Entry* FindInstance(const std::string& key, const std::string& ip, int port) {
    auto* list = Find(key);
    if (list == nullptr) return nullptr;
    for (auto& e : *list) {
      if (e.inst.ip == ip && e.inst.port == port) return &e;
    }
    return nullptr;
  }

  // Applies `f` to one instance; false when there is no such instance.
  template <typename F>
  bool Change(const std::string& ns, const std::string& service, const std::string& ip, int port,
              F f) {
    std::lock_guard g(mu);
    // The empty group means the default one; callers name another group by passing "group@@name".
    Entry* e = FindInstance(Key(ns, FullName(service, "")), ip, port);
    if (e == nullptr) return false;
    f(e->inst);
    return true;
  }

  // Runs at the start of each handled request and not on a timer. Persistent instances never
  // expire, and an expiry of 0 turns the check off. A service whose last instance goes keeps its
  // key with an empty list.
  void Expire() {  // under mu
    if (expiry.count() == 0) return;
    auto now = Clock::now();
    for (auto& [k, list] : services) {
      std::erase_if(list,
                    [&](const Entry& e) { return e.inst.ephemeral && now - e.last_beat > expiry; });
    }
  }

  static std::string Missing(const char* name) {
    return fmt::format("caused: Param '{}' is required.;", name);
  }

  // Reads serviceName, ip and port; an error reply when one is missing.
  static bool Target(const Params& p, bool need_ip, std::string& full, std::string& ip, int& port,
                     Reply& err) {
    auto s = p.find("serviceName");
    if (s == p.end() || s->second.empty()) {
      err = {400, Missing("serviceName")};
      return false;
    }
    auto g = p.find("groupName");
    full = FullName(s->second, g == p.end() ? "" : g->second);
    if (!need_ip) return true;
    auto i = p.find("ip");
    auto po = p.find("port");
    if (i == p.end() || i->second.empty()) {
      err = {400, Missing("ip")};
      return false;
    }
    if (po == p.end()) {
      err = {400, Missing("port")};
      return false;
    }
    ip = i->second;
    // One reply covers text that is no number, a number out of range and trailing characters: for
    // "80x" stoi reads 80 but uses 2 of 3 characters, so the throw leads to the same catch.
    try {
      size_t used = 0;
      port = std::stoi(po->second, &used);
      if (used != po->second.size() || port < 1 || port > 65535) throw std::out_of_range("port");
    } catch (...) {
      err = {400, fmt::format("caused: port is invalid: {};", po->second)};
      return false;
    }
    return true;
  }

  // A namespaceId that is present but empty is returned as it is; Key turns it into "public".
  static std::string NS(const Params& p) {
    auto it = p.find("namespaceId");
    return it == p.end() ? "public" : it->second;
  }

  // Registering the same ip and port again replaces the whole record, heartbeat count included,
  // but keeps its place in the list. Other clusters do not make it a different instance, as only
  // ip and port are compared.
  Reply Register(const Params& p) {
    std::string full, ip;
    int port = 0;
    Reply err;
    if (!Target(p, true, full, ip, port, err)) return err;
    NacosInstance inst;
    inst.ip = ip;
    inst.port = port;
    if (auto it = p.find("weight"); it != p.end() && !it->second.empty()) {
      try {
        inst.weight = std::stod(it->second);
      } catch (...) {
        return {400, "caused: weight is invalid;"};
      }
    }
    inst.healthy = ReadBool(p, "healthy", true);
    inst.enabled = ReadBool(p, "enabled", true);
    inst.ephemeral = ReadBool(p, "ephemeral", true);
    if (auto it = p.find("clusterName"); it != p.end() && !it->second.empty())
      inst.cluster = it->second;
    if (auto it = p.find("metadata"); it != p.end() && !it->second.empty())
      inst.metadata = it->second;
    std::string key = Key(NS(p), full);
    if (Entry* e = FindInstance(key, ip, port)) {
      e->inst = inst;
      e->last_beat = Clock::now();
    } else {
      services[key].push_back({inst, Clock::now()});
    }
    return {200, "ok"};
  }

  // Answers ok for an unknown service or instance as well, so a client may repeat it.
  Reply Deregister(const Params& p) {
    std::string full, ip;
    int port = 0;
    Reply err;
    if (!Target(p, true, full, ip, port, err)) return err;
    if (auto* list = Find(Key(NS(p), full))) {
      std::erase_if(*list, [&](const Entry& e) { return e.inst.ip == ip && e.inst.port == port; });
    }
    return {200, "ok"};
  }

  // Takes its own copy of the parameters, because values from the beat document are added to it.
  Reply Beat(Params p) {
    // ip and port may come only inside the beat document.
    if (auto b = p.find("beat"); b != p.end() && (!p.count("ip") || !p.count("port"))) {
      auto [doc, jerr] = json::Parse(b->second);
      if (jerr) return {400, "caused: beat is not JSON;"};
      // emplace does not overwrite, so an ip or port given as a request parameter wins over the
      // one in the document. Members of another JSON kind are ignored, and Target then reports the
      // value as missing.
      for (const auto& m : doc.members) {
        if (m.key == "ip" && m.value.kind == json::Value::Kind::kString)
          p.emplace("ip", m.value.text);
        if (m.key == "port" && m.value.kind == json::Value::Kind::kNumber)
          p.emplace("port", m.value.text);
      }
    }
    std::string full, ip;
    int port = 0;
    Reply err;
    if (!Target(p, true, full, ip, port, err)) return err;
    Entry* e = FindInstance(Key(NS(p), full), ip, port);
    // A heartbeat does not create an instance. One that is unknown, or that Expire dropped just
    // before, gets status 200 with a different code in the body, so a client has to read the body
    // to notice.
    if (e == nullptr) {
      return {200, R"({"clientBeatInterval":5000,"code":20404,"lightBeatEnabled":true})",
              "application/json"};
    }
    e->inst.beats++;
    e->last_beat = Clock::now();
    return {200, R"({"clientBeatInterval":5000,"code":10200,"lightBeatEnabled":true})",
            "application/json"};
  }

  Reply List(const Params& p) {
    std::string full, ip;
    int port = 0;
    Reply err;
    if (!Target(p, false, full, ip, port, err)) return err;
    std::vector<std::string> clusters;
    if (auto it = p.find("clusters"); it != p.end()) {
      std::string_view s = it->second;
      // Splits at commas and skips empty names: "a,,b" gives a and b. With no name left, the list
      // is not filtered by cluster.
      while (!s.empty()) {
        size_t c = s.find(',');
        if (c != 0) clusters.emplace_back(s.substr(0, c));
        if (c == std::string_view::npos) break;
        s.remove_prefix(c + 1);
      }
    }
    bool healthy_only = ReadBool(p, "healthyOnly", false);
    size_t at = full.find("@@");
    std::string body = "{\"name\":";
    json::AppendQuoted(body, full);
    body += ",\"groupName\":";
    json::AppendQuoted(body, full.substr(0, at));
    body += ",\"clusters\":";
    json::AppendQuoted(body, p.count("clusters") ? p.at("clusters") : "");
    body += ",\"cacheMillis\":10000,\"hosts\":[";
    bool first = true;
    if (auto* list = Find(Key(NS(p), full))) {
      for (const auto& e : *list) {
        const auto& i = e.inst;
        if (healthy_only && !i.healthy) continue;
        if (!clusters.empty() &&
            std::find(clusters.begin(), clusters.end(), i.cluster) == clusters.end())
          continue;
        // The comma depends on whether a host was written, not on the position in the list,
        // because filtered hosts are skipped above.
        if (!first) body += ',';
        first = false;
        body += "{\"instanceId\":";
        json::AppendQuoted(body, fmt::format("{}#{}#{}#{}", i.ip, i.port, i.cluster, full));
        body += ",\"ip\":";
        json::AppendQuoted(body, i.ip);
        body += fmt::format(
            ",\"port\":{},\"weight\":{:.1f},\"healthy\":{},\"valid\":{},\"enabled\":{},"
            "\"ephemeral\":{},\"marked\":false,\"clusterName\":",
            i.port, i.weight, i.healthy, i.healthy, i.enabled, i.ephemeral);
        json::AppendQuoted(body, i.cluster);
        body += ",\"serviceName\":";
        json::AppendQuoted(body, full);
        // Metadata goes into the reply as raw JSON, so it is parsed first; anything but a valid
        // object becomes {} and cannot break the document around it.
        auto [md, merr] = json::Parse(i.metadata);
        body += ",\"metadata\":";
        body += (!merr && md.kind == json::Value::Kind::kObject) ? i.metadata : "{}";
        body += '}';
      }
    }
    body +=
        "],\"lastRefTime\":0,\"checksum\":\"\",\"allIPs\":false,\"reachProtectionThreshold\":false,"
        "\"valid\":true}";
    return {200, std::move(body), "application/json"};
  }

  // Holds mu for the whole request, so a reply shows one consistent state. Expiry comes first and
  // is applied even while FailWith is active; a failure status then overrides every route, unknown
  // ones included.
  Reply Handle(std::string_view route, const Params& p) {
    std::lock_guard g(mu);
    Expire();
    if (fail_status != 0) return {static_cast<unsigned>(fail_status), "server is failing"};
    if (route == "POST /nacos/v1/ns/instance") return Register(p);
    if (route == "DELETE /nacos/v1/ns/instance") return Deregister(p);
    if (route == "PUT /nacos/v1/ns/instance/beat") return Beat(p);
    if (route == "GET /nacos/v1/ns/instance/list") return List(p);
    return {404, "no such route"};
  }

  // Handles one connection, one request at a time. Each pending handler holds a shared_ptr to the
  // session, so it lives until no read, write or held answer refers to it.
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, std::shared_ptr<Impl> impl)
        : stream(std::move(s)), impl(std::move(impl)) {}

    beast::tcp_stream stream;
    std::shared_ptr<Impl> impl;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;

    void Read() {
      // Clears what the former request on this connection left behind. The buffer is kept, since
      // it may already hold bytes of the next request.
      req = {};
      http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->OnRequest();
      });
    }

    void OnRequest() {
      std::string_view target(req.target().data(), req.target().size());
      size_t q = target.find('?');
      std::string route = fmt::format(
          "{} {}", std::string_view(req.method_string().data(), req.method_string().size()),
          target.substr(0, q));
      Params params;
      if (q != std::string_view::npos) ReadForm(target.substr(q + 1), params);
      // Read after the query string, so a value in the body replaces one of the same name in the
      // query.
      ReadForm(req.body(), params);
      {
        // Counting comes before the hold and before any failure, so Requests and LastParams also
        // show requests that are held or refused.
        std::lock_guard g(impl->mu);
        impl->counts[route]++;
        impl->last_params[route] = params;
        // The answer is stored, not computed: it reflects the registry at the time of release.
        // Returning without a new read keeps the client waiting.
        if (impl->hold) {
          impl->held.push_back(
              [self = shared_from_this(), route, params] { self->Answer(route, params); });
          return;
        }
      }
      Answer(route, params);
    }

    // Called on the server thread without mu, since Handle takes it.
    void Answer(const std::string& route, const Params& params) {
      Reply r = impl->Handle(route, params);
      res = {static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, r.type);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(r.body);
      // Sets the content length from the body, so it must follow the line that fills the body.
      res.prepare_payload();
      // The response is a member because it must outlive the asynchronous write. The next read
      // starts only after the write is complete, which keeps replies in request order.
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec || !self->res.keep_alive()) {
          beast::error_code ignored;
          self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        self->Read();
      });
    }
  };

  void Accept() {
    acceptor->async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      // An error ends the chain of accepts; otherwise each accept starts the next one.
      if (ec) return;
      std::make_shared<Session>(std::move(s), self)->Read();
      self->Accept();
    });
  }
};

NacosStandIn::NacosStandIn() : impl_(std::make_shared<Impl>()) {}

// Stop joins the thread, as destroying a joinable std::thread ends the process. It also breaks the
// cycle in which Impl owns the io_context whose pending accept handler owns Impl.
NacosStandIn::~NacosStandIn() {
  Stop();
}

errors::Error NacosStandIn::Start(int port) {
  Stop();
  if (port == 0) port = impl_->port;
  impl_->ioc = std::make_unique<asio::io_context>(1);
  beast::error_code ec;
  auto acc = std::make_unique<tcp::acceptor>(*impl_->ioc);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  acc->open(ep.protocol(), ec);
  // Lets a restart bind the same port while connections of the former run still linger in the
  // system.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->ioc.reset();
    return errors::Errorf("nacos stand-in: listen on 127.0.0.1:{}: {}", port, ec.message());
  }
  // Asks the socket, because with port 0 the real number is known only after the bind.
  impl_->port = acc->local_endpoint().port();
  impl_->acceptor = std::move(acc);
  // Queued before the thread starts: run() returns at once when the io_context has no work.
  impl_->Accept();
  impl_->thread = std::thread([ioc = impl_->ioc.get()] { ioc->run(); });
  return {};
}

void NacosStandIn::Stop() {
  if (!impl_->ioc) return;
  // The thread is joined before anything is torn down, so no handler can run while sessions and
  // sockets are destroyed below.
  impl_->ioc->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::vector<std::function<void()>> held;
  {
    std::lock_guard g(impl_->mu);
    // Swapped out under the lock and destroyed after it. The sessions' sockets belong to the
    // io_context, so they have to go before it does.
    held.swap(impl_->held);
  }
  held.clear();  // drops the held sessions
  impl_->acceptor.reset();
  impl_->ioc.reset();  // destroys pending handlers, closing their sockets
}

int NacosStandIn::port() const {
  return impl_->port;
}

void NacosStandIn::FailWith(int status) {
  std::lock_guard g(impl_->mu);
  impl_->fail_status = status;
}

// Switching off takes the waiting answers out under the lock, so each is sent once.
void NacosStandIn::Hold(bool on) {
  std::vector<std::function<void()>> release;
  {
    std::lock_guard g(impl_->mu);
    impl_->hold = on;
    if (!on) release.swap(impl_->held);
  }
  if (release.empty() || !impl_->ioc) return;
  // Answers run on the server thread, the only one that uses the sessions' streams, and outside
  // the lock, which Handle takes again.
  asio::post(*impl_->ioc, [release = std::move(release)] {
    for (const auto& f : release) f();
  });
}

int NacosStandIn::Held() const {
  std::lock_guard g(impl_->mu);
  return static_cast<int>(impl_->held.size());
}

void NacosStandIn::SetBeatExpiry(std::chrono::milliseconds expiry) {
  std::lock_guard g(impl_->mu);
  impl_->expiry = expiry;
}

// Replaces an instance with the same ip and port or adds a new one. The heartbeat time starts now
// in both cases, so an ephemeral instance still expires later if no heartbeat comes.
void NacosStandIn::Put(const std::string& service, const NacosInstance& inst,
                       const std::string& ns) {
  std::lock_guard g(impl_->mu);
  std::string key = Impl::Key(ns, FullName(service, ""));
  if (auto* e = impl_->FindInstance(key, inst.ip, inst.port)) {
    e->inst = inst;
    e->last_beat = Clock::now();
    return;
  }
  impl_->services[key].push_back({inst, Clock::now()});
}

bool NacosStandIn::Remove(const std::string& service, const std::string& ip, int port,
                          const std::string& ns) {
  std::lock_guard g(impl_->mu);
  auto* list = impl_->Find(Impl::Key(ns, FullName(service, "")));
  if (list == nullptr) return false;
  // True only when something was erased, unlike the HTTP route, which answers ok either way.
  return std::erase_if(*list, [&](const Impl::Entry& e) {
           return e.inst.ip == ip && e.inst.port == port;
         }) > 0;
}

bool NacosStandIn::SetHealthy(const std::string& service, const std::string& ip, int port,
                              bool healthy, const std::string& ns) {
  return impl_->Change(ns, service, ip, port, [&](NacosInstance& i) { i.healthy = healthy; });
}

bool NacosStandIn::SetEnabled(const std::string& service, const std::string& ip, int port,
                              bool enabled, const std::string& ns) {
  return impl_->Change(ns, service, ip, port, [&](NacosInstance& i) { i.enabled = enabled; });
}

// Returns copies, so the caller can read them without the lock. An unknown service gives an empty
// list.
std::vector<NacosInstance> NacosStandIn::Instances(const std::string& service,
                                                   const std::string& ns) const {
  std::lock_guard g(impl_->mu);
  std::vector<NacosInstance> out;
  if (auto* list = impl_->Find(Impl::Key(ns, FullName(service, "")))) {
    for (const auto& e : *list) out.push_back(e.inst);
  }
  return out;
}

// The route is the method, a space and the path without the query, as in "GET
// /nacos/v1/ns/instance/list". The map's transparent comparison finds a string_view without making
// a string.
int NacosStandIn::Requests(std::string_view route) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->counts.find(route);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, std::string> NacosStandIn::LastParams(std::string_view route) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->last_params.find(route);
  return it == impl_->last_params.end() ? Params{} : it->second;
}

}  // namespace sharesrv::testkit
