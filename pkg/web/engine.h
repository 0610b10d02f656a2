#pragma once
// The router: route groups, middleware registered in order, routes with
// path parameters, and the request entry that runs a chain.
//
// Middleware applies to the routes added after it (a route copies the
// group's chain when it is added), and to requests that match no route,
// which run all the engine's middleware and then get 404 "404 page not
// found". A path that differs from a route only by a trailing slash is
// redirected (301 for GET, 307 otherwise) without running any handler.
//
//   web::Engine r;
//   r.GET("/health", Health);                 // no middleware
//   r.Use(web::Recovery(), Auth);
//   auto g = r.Group("/share/v2");
//   g.GET("limit", Limit);                    // Recovery, Auth, Limit
//   r.GET("/files/*path", Files);             // c.Param("path") == "/a/b"
//
// Routes are added at start-up on one thread; Handle may then be called
// from many threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/web/context.h"

namespace sharesrv::web {

class Engine;

class RouterGroup {
 public:
  // Adds middleware for the routes this group adds from now on.
  template <typename... H>
  RouterGroup& Use(H&&... h) {
    (UseOne(HandlerFunc(std::forward<H>(h))), ...);
    return *this;
  }
  // A group under `relative`, starting with this group's middleware.
  RouterGroup Group(std::string_view relative) const;

  template <typename... H>
  RouterGroup& GET(std::string_view path, H&&... h) {
    return Handle("GET", path, {HandlerFunc(std::forward<H>(h))...});
  }
  template <typename... H>
  RouterGroup& POST(std::string_view path, H&&... h) {
    return Handle("POST", path, {HandlerFunc(std::forward<H>(h))...});
  }
  RouterGroup& Handle(std::string_view method, std::string_view path, HandlersChain handlers);

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain chain)
      : engine_(engine), base_(std::move(base)), chain_(std::move(chain)) {}
  void UseOne(HandlerFunc h);

  Engine* engine_;
  std::string base_;
  HandlersChain chain_;
};

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one request: routing, redirects, the chain, 404. Never throws: a
  // failure escaping the chain with no recovery installed answers 500.
  Response Handle(Request req, Peer peer);

  // One line per route: "METHOD /path --> N handlers".
  std::string RoutesText() const;

  // Whether some route serves `method` (used to fold unknown methods into
  // one metrics label).
  bool HasMethod(std::string_view method) const;

 private:
  friend class RouterGroup;
  struct Route;
  void AddRoute(std::string method, std::string pattern, HandlersChain chain);
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;

  std::vector<std::unique_ptr<Route>> routes_;
  HandlersChain no_route_;  // all engine middleware, then the 404 answer
};

// Catches a failure escaping the rest of the chain, writes it to standard
// error and answers 500 without a body (unless a status was already sent).
HandlerFunc Recovery();

}  // namespace sharesrv::web
