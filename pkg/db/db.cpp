/*
 * Keeps a process-wide registry of MySQL pools, found by database name, together with the options
 * that configure them. InitWith applies the options to the shared set, writes a connection text
 * for each database name, parses that text back into a configuration, then opens and pings a pool
 * before putting it in the registry. Engine looks a pool up there, so InitWith must have succeeded
 * first, and Close empties the registry. One reader-writer lock guards the shared state, and it is
 * not held while InitWith pings a new pool.
 */
#include "pkg/db/db.h"

#include <fmt/format.h>

#include <charconv>
#include <shared_mutex>

#include "pkg/log/log.h"

namespace sharesrv::db {
namespace {

// mu guards the other three fields. opt accumulates over InitWith calls, while default_db follows
// the first name of the list as it stood at the latest call that had one.
struct Registry {
  std::shared_mutex mu;
  Opt opt;
  std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
  std::string default_db;
};

// Made on first use and never destroyed, so no pool is closed behind the
// main routine's back at exit.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// The first pair gets '?' because out is still empty, later ones '&'; the map yields its keys
// sorted. For example, a=1 and b=2 give "?a=1&b=2", and an empty map gives no text at all. Nothing
// is escaped.
std::string ParamText(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    out += out.empty() ? '?' : '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

errors::Result<bool> ReadBool(std::string_view name, std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return {true, {}};
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return {false, {}};
  return {false, errors::Errorf("invalid bool value for {}: {}", name, v)};
}

errors::Error SplitHostPort(std::string_view addr, ConnConfig& cfg) {
  if (addr.empty()) addr = "127.0.0.1:3306";
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return errors::New("invalid DSN: missing ']' in address");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return errors::New("invalid DSN: malformed address");
      port = rest.substr(1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  cfg.host = host.empty() ? "127.0.0.1" : std::string(host);
  cfg.port = 3306;
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first non-digit without an error, so the end check is what refuses
    // "33x"; ec catches an empty match and overflow.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
      return errors::New("invalid DSN: invalid port");
    }
    cfg.port = p;
  }
  return {};
}

}  // namespace

// Replaces the whole list, so a later DB option drops the names of an earlier one. The lambda
// copies names instead of moving them, which lets the same Option be applied again.
Option DB(std::vector<std::string> names) {
  return [names = std::move(names)](Opt& o) { o.DB = names; };
}

Option MaxIdle(int n) {
  return [n](Opt& o) { o.MaxIdle = n; };
}

Option MaxCons(int n) {
  return [n](Opt& o) { o.MaxCons = n; };
}

// The value travels through the connection text, so it must be a spelling ReadBool accepts.
Option ParseTime() {
  return [](Opt& o) { o.Params["parseTime"] = "True"; };
}

Option ReadTimeout(std::chrono::seconds t) {
  return [t](Opt& o) { o.ReadTimeout = t; };
}

Option WriteTimeout(std::chrono::seconds t) {
  return [t](Opt& o) { o.WriteTimeout = t; };
}

Option LockWaitTimeout(std::chrono::seconds t) {
  return [t](Opt& o) { o.LockWaitTimeout = t; };
}

std::string ConnText(std::string_view user, std::string_view password, std::string_view host,
                     std::string_view name, const std::map<std::string, std::string>& params) {
  return fmt::format("{}:{}@tcp({})/{}", user, password, host, name) + ParamText(params);
}

std::string RedactedConnText(std::string_view user, std::string_view host, std::string_view name,
                             const std::map<std::string, std::string>& params) {
  return ConnText(user, "***", host, name, params);
}

errors::Result<ConnConfig> ParseConnText(std::string_view text) {
  ConnConfig cfg;
  // The database name follows the last slash; credentials end at the last
  // '@' before it, so a password may hold ':' '@' or '/'.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return {cfg, errors::New("invalid DSN: missing the slash separating the database name")};
  }
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);
  std::string_view net = head;
  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    net = head.substr(at + 1);
    // The first colon ends the user name, so a user can't hold one but a password can:
    // "u:p@/x@tcp(h:1)/db" gives user "u" and password "p@/x". Without a colon the whole of cred
    // is the user.
    auto colon = cred.find(':');
    cfg.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(cred.substr(colon + 1));
  }
  if (!net.empty()) {
    auto open = net.find('(');
    if (open == std::string_view::npos || net.back() != ')') {
      return {cfg,
              errors::New("invalid DSN: network address not terminated (missing closing brace)")};
    }
    if (net.substr(0, open) != "tcp") {
      return {cfg, errors::Errorf("unknown network {}", net.substr(0, open))};
    }
    // Drops "tcp(" and the final ')': for "tcp(h:1)" open is 3 and the size 8, so three characters
    // from index 4 remain, "h:1".
    if (auto err = SplitHostPort(net.substr(open + 1, net.size() - open - 2), cfg)) {
      return {cfg, err};
    }
  } else if (auto err = SplitHostPort({}, cfg)) {
    return {cfg, err};
  }
  auto q = tail.find('?');
  cfg.database = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      auto amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) {
        return {cfg, errors::New("invalid DSN: did you forget to escape a param value?")};
      }
      std::string_view key = kv.substr(0, eq);
      std::string_view value = kv.substr(eq + 1);
      if (key == "parseTime") {
        auto [b, err] = ReadBool(key, value);
        if (err) return {cfg, err};
        cfg.parse_time = b;
      } else {
        return {cfg, errors::Errorf("unknown connection parameter {}", key)};
      }
    }
  }
  return {cfg, {}};
}

errors::Error InitWith(const std::string& host, const std::string& user,
                       const std::string& password, std::span<const Option> options) {
  Registry& r = Reg();
  Opt opt;
  {
    std::unique_lock lock(r.mu);
    for (const Option& o : options) {
      // An empty Option is skipped, since calling an empty std::function throws.
      if (o) o(r.opt);
    }
    if (r.opt.DB.empty()) {
      return errors::New("must specify at least one database name to connect to");
    }
    r.default_db = r.opt.DB.front();
    // Works on a copy from here on, so the lock can be released before the slow pings and Engine
    // callers are not held up.
    opt = r.opt;
  }

  std::vector<std::pair<std::string, std::shared_ptr<Pool>>> opened;
  auto fail = [&](const std::shared_ptr<Pool>& failing, errors::Error err) {
    if (failing) failing->Close();
    std::unique_lock lock(r.mu);
    for (auto& [name, pool] : opened) {
      pool->Close();
      // Erases the entry only if it still holds this pool; a name listed twice or a concurrent
      // InitWith may have put another one there.
      auto it = r.pools.find(name);
      if (it != r.pools.end() && it->second == pool) r.pools.erase(it);
    }
    return err;
  };

  for (const std::string& name : opt.DB) {
    auto [cfg, err] = ParseConnText(ConnText(user, password, host, name, opt.Params));
    if (err) return fail(nullptr, err);
    // The connection text carries no time-outs, so they are set after parsing.
    cfg.read_timeout = opt.ReadTimeout;
    cfg.write_timeout = opt.WriteTimeout;
    cfg.lock_wait_timeout = opt.LockWaitTimeout;
    auto pool = std::make_shared<Pool>(std::move(cfg));
    if (opt.MaxIdle > 0) pool->SetMaxIdle(opt.MaxIdle);
    if (opt.MaxCons > 0) pool->SetMaxOpen(opt.MaxCons);
    if (auto err = pool->Ping()) return fail(pool, err);
    std::shared_ptr<Pool> replaced;
    {
      std::unique_lock lock(r.mu);
      auto& slot = r.pools[name];
      // The ping has succeeded by now, so Engine never hands out a pool of this call that failed
      // it. The old pool is moved out under the lock and closed after it is released.
      replaced = std::move(slot);
      slot = pool;
    }
    if (replaced && replaced != pool) replaced->Close();
    opened.emplace_back(name, pool);
  }
  return {};
}

// Returns a shared_ptr copy, so the pool object outlives its removal from the registry while a
// caller holds it.
std::shared_ptr<Pool> Engine(std::string_view name) {
  Registry& r = Reg();
  std::string missing;
  {
    std::shared_lock lock(r.mu);
    std::string_view want = name.empty() ? std::string_view(r.default_db) : name;
    auto it = r.pools.find(want);
    if (it != r.pools.end()) return it->second;
    // want may point into default_db, which the lock guards, so the name is copied before the lock
    // goes.
    missing = std::string(want);
  }
  log::Fatal(fmt::format("not connected to the database named {}", missing));
}

void Close() {
  Registry& r = Reg();
  std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
  {
    std::unique_lock lock(r.mu);
    // Swapping under the lock empties the registry in one step; the pools are then closed without
    // blocking other callers. The gathered options stay.
    pools.swap(r.pools);
  }
  for (auto& [name, pool] : pools) pool->Close();
}

Opt CurrentOpt() {
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  return r.opt;
}

// Leaves the pools open and registered; only the options and the default name are cleared.
void ResetOptForTest() {
  Registry& r = Reg();
  std::unique_lock lock(r.mu);
  r.opt = Opt{};
  r.default_db.clear();
}

}  // namespace sharesrv::db
