/*
 * Registers routes and runs each request through one of them. A route's chain is fixed when it is
 * added: the group's middleware so far, then its own handlers. Handle decodes the path, asks Match
 * for the most specific route, and then runs that route's chain, redirects over a trailing slash,
 * or runs `no_route_`. Nothing here locks the route table, so registration must be over before
 * requests are handled concurrently.
 */
#include "pkg/web/engine.h"

#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "pkg/log/stderr.h"
#include "pkg/task/class.h"
#include "pkg/web/url.h"

namespace sharesrv::web {

namespace http = boost::beast::http;

namespace {

// Match compares these numbers, so they must keep rising from specific to general.
enum class SegKind { kStatic = 0, kParam = 1, kCatchAll = 2 };

struct Segment {
  SegKind kind;
  std::string text;  // the static text or the parameter's name
};

// Most paths have few segments: those stay on the stack.
using PathParts = boost::container::small_vector<std::string_view, 16>;

// Returns views into `path`, which must outlive them. "/a/b" gives "a" and "b", "/a/" gives "a"
// and an empty part, and "/" gives one empty part, so a trailing slash makes a different path.
// Without a leading slash there are no parts.
PathParts SplitPath(std::string_view path) {
  PathParts out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "/" with "/v1" gives "/v1", and "/v1" with "users" gives "/v1/users"; an empty `rel` leaves
// `base` as it is.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

void NotFound(Context& c) {
  c.String(404, "404 page not found");
}

}  // namespace

struct Engine::Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segs;
  std::vector<int> rank;  // the kinds of segs, in order: the lower the more specific
  HandlersChain chain;
};

void RouterGroup::UseOne(HandlerFunc h) {
  chain_.push_back(h);
  if (this == engine_) {
    // Unmatched requests run every engine middleware, wherever it was added.
    auto& nr = engine_->no_route_;
    // Goes in before the last entry, the NotFound that the constructor put there, so middleware
    // runs in the order added and the 404 comes last.
    nr.insert(nr.end() - 1, std::move(h));
  }
}

// The new group gets a copy of the middleware, so what is added to this group later does not reach
// it.
RouterGroup RouterGroup::Group(std::string_view relative) const {
  return RouterGroup(engine_, JoinPaths(base_, relative), chain_);
}

RouterGroup& RouterGroup::Handle(std::string_view method, std::string_view path,
                                 HandlersChain handlers) {
  HandlersChain chain = chain_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddRoute(std::string(method), JoinPaths(base_, path), std::move(chain));
  return *this;
}

Engine::Engine() : RouterGroup(this, "/", {}) {
  no_route_.push_back(NotFound);
}

// Defined here, where Route is complete, because deleting the routes needs the full type.
Engine::~Engine() = default;

void Engine::AddRoute(std::string method, std::string pattern, HandlersChain chain) {
  auto r = std::make_unique<Route>();
  r->method = std::move(method);
  r->pattern = std::move(pattern);
  // Split after the move, since the parts are views into the pattern the route owns.
  auto parts = SplitPath(r->pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (!p.empty() && p[0] == ':') {
      r->segs.push_back({SegKind::kParam, std::string(p.substr(1))});
    } else if (!p.empty() && p[0] == '*') {
      if (i + 1 != parts.size()) std::abort();  // a catch-all must end the pattern
      r->segs.push_back({SegKind::kCatchAll, std::string(p.substr(1))});
    } else {
      r->segs.push_back({SegKind::kStatic, std::string(p)});
    }
  }
  for (const Segment& s : r->segs) r->rank.push_back(static_cast<int>(s.kind));
  r->chain = std::move(chain);
  routes_.push_back(std::move(r));
}

// Tries each route of the method and keeps the lowest rank, compared in segment order: for the
// path "/a/b", the pattern "/a/b" has {0, 0} and beats "/a/:id" with {0, 1}. On equal ranks the
// route added first stays. `params` may be null and is written only on a match.
const Engine::Route* Engine::Match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  auto parts = SplitPath(path);
  if (parts.empty()) return nullptr;
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r->method != method) continue;
    bool ok = true;
    size_t i = 0;
    for (; i < r->segs.size() && ok; ++i) {
      const Segment& s = r->segs[i];
      if (s.kind == SegKind::kCatchAll) {
        ok = i < parts.size();
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
      } else if (s.kind == SegKind::kStatic) {
        ok = parts[i] == s.text;
      } else {
        ok = !parts[i].empty();
      }
    }
    if (!ok || i != parts.size()) continue;
    // Static beats parameter beats catch-all, segment by segment. A route
    // that matches has every segment compared (a catch-all ends it).
    if (best == nullptr || r->rank < best->rank) best = r.get();
  }
  if (best != nullptr && params != nullptr) {
    params->clear();
    for (size_t i = 0; i < best->segs.size(); ++i) {
      const Segment& s = best->segs[i];
      if (s.kind == SegKind::kParam) {
        params->emplace_back(s.text, std::string(parts[i]));
      } else if (s.kind == SegKind::kCatchAll) {
        // The rest of the path from the slash before this segment.
        size_t off = 0;
        // For "/swagger/ui/x.js" and i = 1 this adds 1 + 7 = 8, so the value is "/ui/x.js", slash
        // included.
        for (size_t k = 0; k < i; ++k) off += 1 + parts[k].size();
        params->emplace_back(s.text, std::string(path.substr(off)));
      }
    }
  }
  return best;
}

bool Engine::HasMethod(std::string_view method) const {
  for (const auto& r : routes_) {
    if (r->method == method) return true;
  }
  return false;
}

std::string Engine::RoutesText() const {
  std::string out;
  for (const auto& r : routes_) {
    out += r->method + " " + r->pattern + " --> " + std::to_string(r->chain.size()) + " handlers\n";
  }
  return out;
}

Response Engine::Handle(Request req, Peer peer) {
  std::string_view target(req.target().data(), req.target().size());
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string raw_query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
  auto path = PercentDecode(raw_path, false);
  if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos) {
    Response res{http::status::bad_request, req.version()};
    res.set(http::field::content_type, kContentTypeText);
    res.body() = "400 bad request";
    return res;
  }
  std::string method(req.method_string());
  Context c(std::move(req), peer, std::move(*path), std::move(raw_query));

  const Route* route = Match(method, c.path_, &c.params_);
  if (route == nullptr && c.path_ != "/") {
    // A route that differs by a trailing slash: redirect to it.
    std::string other = c.path_;
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other += '/';
    }
    if (Match(method, other, nullptr) != nullptr) {
      // Built from the undecoded path, so its percent-encoding survives in the Location.
      std::string loc(raw_path);
      if (loc.back() == '/') {
        loc.pop_back();
      } else {
        loc += '/';
      }
      // One leading slash only: "//host" would leave this site.
      size_t lead = loc.find_first_not_of('/');
      loc = "/" + (lead == std::string::npos ? std::string() : loc.substr(lead));
      if (!c.raw_query_.empty()) loc += "?" + c.raw_query_;
      // 307 has the client repeat the same method and body, which 301 does not guarantee.
      c.Redirect(method == "GET" ? 301 : 307, loc);
      return c.TakeResponse();
    }
  }
  if (route != nullptr) {
    c.full_path_ = route->pattern;
    c.chain_ = &route->chain;
    // Shared pools serve their waiters fairly by route (the pattern, so
    // that paths with parameters or odd spellings are one class).
    task::SetClass(route->pattern);
  } else {
    c.chain_ = &no_route_;
  }
  try {
    c.Next();
  } catch (...) {
    // Set directly, because Status would ignore the 500 once a handler had committed. Whatever the
    // handlers had built is dropped.
    c.status_ = 500;
    c.committed_ = true;
    c.headers_.clear();
    c.body_.clear();
  }
  return c.TakeResponse();
}

// Covers only the handlers after it in the chain, since those run inside its Next. A status
// committed before the throw stays, as do headers and body text already written.
HandlerFunc Recovery() {
  // Through the standard-error writer: the handler runs on a task, and a
  // write to standard error may block.
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      log::WriteStderr(
          fmt::format("[Recovery] panic recovered: {} {}: {}\n", c.Method(), c.Path(), e.what()));
      c.AbortWithStatus(500);
    } catch (...) {
      log::WriteStderr(fmt::format("[Recovery] panic recovered: {} {}: unknown failure\n",
                                   c.Method(), c.Path()));
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace sharesrv::web
