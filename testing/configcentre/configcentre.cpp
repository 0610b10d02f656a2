#include "testing/configcentre/configcentre.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <set>
#include <thread>

#include "pkg/json/quote.h"
#include "pkg/json/value.h"

namespace sharesrv::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What a namespace currently serves. Polls compare the id and fetches compare the key, so the two
// must change together, as Publish does under the lock.
struct Release {
  std::map<std::string, std::string> pairs;
  int64_t id = 0;
  std::string key;
};

// Decodes %XX escapes. A "+" stays a "+": the client sends release keys
// with their "+" raw, and reading it as a blank (form encoding) would make
// such a key never match its release.
bool Unescape(std::string_view s, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: "%41" passes with i = 0 and size 3, while "%4" fails.
      if (i + 2 >= s.size()) return false;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

// The unescaped value of a query parameter; empty when absent.
std::string QueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    // A part without "=" is compared whole, because substr up to npos takes everything; a match
    // then gives an empty value. The first match wins.
    if (part.substr(0, eq) == name) {
      std::string out;
      if (eq != std::string_view::npos) Unescape(part.substr(eq + 1), out);
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// Everything the server thread and the test's thread share. No coroutine holds mu across a
// co_await: a suspended holder would block the test's thread and, since the mutex is not
// recursive, any other request on the io thread.
struct ConfigCentre::State {
  std::mutex mu;
  std::map<std::string, Release> releases;          // guarded by mu
  int64_t last_id = 0;                              // guarded by mu
  std::string next_key;                             // guarded by mu
  bool announce_unlisted = false;                   // guarded by mu
  int poll_status = 0;                              // guarded by mu
  // An entry for one namespace takes precedence over the "" entry.
  std::map<std::string, int> fetch_status;          // guarded by mu; "" for all
  bool stall_polls = false, stall_fetches = false;  // guarded by mu
  std::vector<std::string> targets;                 // guarded by mu
  std::map<int, size_t> statuses;                   // guarded by mu; replies by status

  // Set in the constructor before the thread exists, so it is read without the lock.
  std::chrono::milliseconds hold{0};
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  // Points at timers that live in the frames of suspended Poll coroutines; each one is taken out
  // again before its frame ends normally.
  std::set<asio::steady_timer*> waiters;  // io thread only

  using Res = http::response<http::string_body>;

  static Res Reply(http::status status, std::string body = {}) {
    // 11 means HTTP/1.1; Session replaces it with the version of the request.
    Res res{status, 11};
    if (!body.empty()) res.set(http::field::content_type, "application/json;charset=UTF-8");
    res.body() = std::move(body);
    return res;
  }

  // The JSON array of newer releases for the client's ids; empty text when
  // nothing is newer.
  std::string Newer(const std::map<std::string, int64_t>& ids) {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& [ns, rel] : releases) {
      auto it = ids.find(ns);
      // Published ids start at 1, so -1 makes any release count as newer for a namespace the
      // client did not list.
      int64_t have = -1;
      if (it != ids.end()) {
        have = it->second;
      } else if (!announce_unlisted) {
        continue;
      }
      if (rel.id <= have) continue;
      out += out.empty() ? "[" : ",";
      out += "{\"namespaceName\":";
      json::AppendQuoted(out, ns);
      out += fmt::format(",\"notificationId\":{}}}", rel.id);
    }
    if (!out.empty()) out += "]";
    return out;
  }

  // Suspends the request until Stop destroys the context. The timer is not in `waiters`, so
  // neither Wake nor switching the stall off again releases a request already caught here.
  asio::awaitable<void> StallForever() {
    asio::steady_timer t(*io, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<Res> Poll(std::string_view query) {
    bool stall;
    int status;
    {
      std::lock_guard lock(mu);
      // Copied out so that the lock is released before the waits below. A status set during the
      // wait does not affect this poll.
      stall = stall_polls;
      status = poll_status;
    }
    if (stall) co_await StallForever();
    if (status != 0) co_return Reply(static_cast<http::status>(status));
    std::map<std::string, int64_t> ids;
    auto [doc, err] = json::Parse(QueryParam(query, "notifications"));
    if (err || doc.kind != json::Value::Kind::kArray) co_return Reply(http::status::bad_request);
    for (const auto& item : doc.items) {
      std::string ns;
      int64_t id = 0;
      for (const auto& m : item.members) {
        if (m.key == "namespaceName") ns = m.value.text;
        if (m.key == "notificationId") json::LiteralToInt64(m.value.text, id);
      }
      // A repeated namespace keeps its last id, and an item without a readable id counts as 0,
      // which is older than any release.
      ids[ns] = id;
    }
    std::string newer = Newer(ids);
    // No wake-up can be lost between this check and the wait: Wake's handler runs on this same
    // thread, so it cannot run before the coroutine suspends with its timer registered.
    if (newer.empty()) {
      asio::steady_timer timer(*io, hold);
      waiters.insert(&timer);
      boost::system::error_code ec;
      // Expiry and Wake's cancel both end the wait. The error code is ignored because the releases
      // are looked up again either way; if there is still nothing newer, the client gets a 304.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waiters.erase(&timer);
      newer = Newer(ids);
    }
    if (newer.empty()) co_return Reply(http::status::not_modified);
    co_return Reply(http::status::ok, newer);
  }

  asio::awaitable<Res> Fetch(std::string_view path, std::string_view query) {
    bool stall;
    {
      std::lock_guard lock(mu);
      stall = stall_fetches;
    }
    if (stall) co_await StallForever();
    // <app>/<cluster>/<namespace>
    std::vector<std::string> parts;
    // Splits before unescaping, so a "%2F" inside a name becomes a slash in that segment and does
    // not add a fourth part.
    while (true) {
      size_t slash = path.find('/');
      std::string seg;
      if (!Unescape(path.substr(0, slash), seg)) co_return Reply(http::status::bad_request);
      parts.push_back(std::move(seg));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    if (parts.size() != 3) co_return Reply(http::status::not_found);
    // Held to the end, so the pairs and the key come from the same release. Nothing below
    // suspends.
    std::lock_guard lock(mu);
    auto status = fetch_status.find(parts[2]);
    if (status == fetch_status.end()) status = fetch_status.find("");
    if (status != fetch_status.end() && status->second != 0) {
      co_return Reply(static_cast<http::status>(status->second));
    }
    auto it = releases.find(parts[2]);
    if (it == releases.end()) co_return Reply(http::status::not_found);
    // A missing parameter reads as empty and never matches, since Publish gives no release an
    // empty key.
    if (QueryParam(query, "releaseKey") == it->second.key)
      co_return Reply(http::status::not_modified);
    std::string out = "{\"appId\":";
    json::AppendQuoted(out, parts[0]);
    out += ",\"cluster\":";
    json::AppendQuoted(out, parts[1]);
    out += ",\"namespaceName\":";
    json::AppendQuoted(out, parts[2]);
    out += ",\"configurations\":{";
    bool first = true;
    for (const auto& [k, v] : it->second.pairs) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, k);
      out += ':';
      json::AppendQuoted(out, v);
    }
    out += "},\"releaseKey\":";
    json::AppendQuoted(out, it->second.key);
    out += '}';
    co_return Reply(http::status::ok, std::move(out));
  }

  asio::awaitable<Res> Handle(const http::request<http::string_body>& req) {
    std::string_view target(req.target().data(), req.target().size());
    {
      std::lock_guard lock(mu);
      // Recorded before anything else, so stalled, rejected and unknown requests show up in
      // Targets too. The text is kept raw, with its query and escapes.
      targets.emplace_back(target);
    }
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (req.method() != http::verb::get) co_return Reply(http::status::method_not_allowed);
    if (path == "/notifications/v2") co_return co_await Poll(query);
    // 9 is the length of "/configs/"; the rest is app/cluster/namespace.
    if (path.starts_with("/configs/")) co_return co_await Fetch(path.substr(9), query);
    co_return Reply(http::status::not_found);
  }

  // Serves one connection until the client closes it, asks for no keep-alive or an error occurs.
  // The request lives in this frame while Handle runs, which keeps the string views passed to Poll
  // and Fetch valid.
  asio::awaitable<void> Session(tcp::socket sock) {
    // Lives outside the loop because a read may take in the start of the next request, which the
    // next round must find here.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      co_await http::async_read(sock, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Res res = co_await Handle(req);
      {
        std::lock_guard lock(mu);
        // Counted before the reply is written, so a test that has seen the reply also finds it in
        // CountStatus. Stalled requests never get here.
        ++statuses[static_cast<int>(res.result_int())];
      }
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      // Sets the length headers from the body, so it must come after the body is final and before
      // the write.
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(*io, Session(std::move(sock)), asio::detached);
    }
  }

  // Answers every held poll now (on the io thread).
  void Wake() {
    // Before Start there are no held polls; a release published then is found by the first poll.
    if (!io) return;
    // Posted because the set and the timers are not locked: cancelling from the caller's thread
    // would race with the io thread.
    asio::post(*io, [this] {
      for (auto* t : waiters) t->cancel();
    });
  }
};

ConfigCentre::ConfigCentre() : ConfigCentre(Options{}) {}
ConfigCentre::ConfigCentre(Options options) : options_(options), state_(std::make_shared<State>()) {
  state_->hold = options_.hold;
}
ConfigCentre::~ConfigCentre() {
  Stop();
}

// Binds, queues the accept loop and starts the thread. Returns true at once if already running. On
// a bind failure it keeps the message in error_ and drops the context, so a later call can try
// again.
bool ConfigCentre::Start() {
  auto& st = *state_;
  if (st.io) return true;
  st.io = std::make_unique<asio::io_context>(1);
  try {
    st.acceptor = std::make_unique<tcp::acceptor>(
        *st.io,
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(options_.port)));
  } catch (const std::exception& e) {
    error_ = e.what();
    st.io.reset();
    return false;
  }
  // Read back from the socket, because port 0 in the options lets the system choose one.
  port_ = st.acceptor->local_endpoint().port();
  // Queued before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(*st.io, st.Accept(), asio::detached);
  st.thread = std::thread([&st] { st.io->run(); });
  return true;
}

void ConfigCentre::Stop() {
  auto& st = *state_;
  if (!st.io) return;
  // The order matters: stop makes run() return, and only after the join may this thread touch the
  // waiters and the acceptor. The acceptor goes before the context it refers to.
  st.io->stop();
  if (st.thread.joinable()) st.thread.join();
  // Destroying a suspended Poll skips its erase, so its pointer would otherwise dangle into the
  // next Start.
  st.waiters.clear();
  st.acceptor.reset();
  // Destroying the context destroys the suspended sessions and closes
  // their sockets, so clients see the connection end.
  st.io.reset();
}

std::string ConfigCentre::Addr() const {
  return fmt::format("127.0.0.1:{}", port_);
}

// Replaces all pairs of the namespace. Ids come from one counter across namespaces, so even
// identical pairs count as a newer release.
void ConfigCentre::Publish(const std::string& ns, std::map<std::string, std::string> pairs) {
  {
    std::lock_guard lock(state_->mu);
    auto& rel = state_->releases[ns];
    rel.pairs = std::move(pairs);
    rel.id = ++state_->last_id;
    // A key from SetNextReleaseKey is used for one release and then cleared. Otherwise the key
    // follows the id, such as "release-3".
    rel.key = state_->next_key.empty() ? fmt::format("release-{}", rel.id)
                                       : std::exchange(state_->next_key, {});
  }
  // Called after the lock is released, so woken polls already find the new release.
  state_->Wake();
}

void ConfigCentre::PublishContent(const std::string& ns, const std::string& content) {
  Publish(ns, {{"content", content}});
}

void ConfigCentre::SetNextReleaseKey(const std::string& key) {
  std::lock_guard lock(state_->mu);
  state_->next_key = key;
}

void ConfigCentre::AnnounceUnlisted(bool on) {
  {
    std::lock_guard lock(state_->mu);
    state_->announce_unlisted = on;
  }
  // Held polls look again under the new setting. Those that still find nothing newer are answered
  // with a 304 before their hold time is over.
  state_->Wake();
}

void ConfigCentre::SetPollStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->poll_status = status;
}

void ConfigCentre::SetFetchStatus(int status, const std::string& ns) {
  std::lock_guard lock(state_->mu);
  // Zero removes only the entry for this very ns: clearing "" leaves statuses set for single
  // namespaces in force, and clearing a namespace falls back to the "" entry.
  if (status == 0) {
    state_->fetch_status.erase(ns);
  } else {
    state_->fetch_status[ns] = status;
  }
}

void ConfigCentre::StallPolls(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stall_polls = on;
}

void ConfigCentre::StallFetches(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stall_fetches = on;
}

std::vector<std::string> ConfigCentre::Targets() const {
  std::lock_guard lock(state_->mu);
  return state_->targets;
}

size_t ConfigCentre::CountStatus(int status) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->statuses.find(status);
  return it == state_->statuses.end() ? 0 : it->second;
}

size_t ConfigCentre::CountTargets(const std::string& prefix) const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  // Matches against the raw target, so the prefix must be written with the escapes the client
  // sent.
  for (const auto& t : state_->targets) n += t.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace sharesrv::testkit
