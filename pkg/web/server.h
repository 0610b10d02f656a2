#pragma once
// The HTTP/1.1 server under the router: Asio event-loop threads do all
// socket I/O; every request, once its header and body are read, runs on a
// bounded worker pool, so a handler may block without stalling other
// connections.
//
// Limits (ServerOptions): bodies above 1 MiB are refused with 413 (also
// when announced by Content-Length, before reading them); a request whose
// header and body are not read within `read_timeout` (counted from its first
// byte, or from the accept for a connection's first request) is dropped; a
// keep-alive connection idle for `idle_timeout` is closed; a client sending
// `Expect: 100-continue` gets "100 Continue" before its body is read, and
// the body is read within what remains of `read_timeout`; a full worker
// queue answers 503. A connection that ends after an answer stops sending
// and drains the peer's input for up to 1 s (4 MiB) before it closes, so
// that the peer's kernel does not reset away the answer.
//
// Shutdown: a connection is idle only while it waits for the first byte of
// a request. Idle connections are closed at once; a request whose first
// byte has arrived is read to its end, handled and answered (with
// "Connection: close") within the shutdown bound; whatever is still open at
// the bound is closed.
//
// Listening address: every interface, unless the environment variable
// SHARESRV_HTTP_LISTEN_ADDR names one (e.g. 127.0.0.1 for tests).
//
//   web::Server srv(engine, {.port = 9091});
//   std::thread t([&] { auto err = srv.ListenAndServe(); });  // ErrServerClosed after Shutdown
//   ...
//   auto err = srv.Shutdown(std::chrono::seconds(5));
//
// Listen, Serve and Shutdown may be called from different threads; Serve
// once per Server.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "libs/errors/error.h"
#include "pkg/web/engine.h"

namespace sharesrv::web {

class Session;

inline constexpr char kListenAddrEnv[] = "SHARESRV_HTTP_LISTEN_ADDR";

struct ServerOptions {
  // Default: 0, any free port (see Port()).
  int port = 0;
  // Default: empty, $SHARESRV_HTTP_LISTEN_ADDR or else every interface.
  std::string listen_addr;
  // Event-loop threads. Default: 2.
  size_t io_threads = 2;
  // Handler threads. Default: 128. A share request spends a few
  // milliseconds blocked (merchant lookup, two statements, the Kafka
  // acknowledgement) and little on the CPU, so threads, not cores, are what
  // 64 busy connections would run out of first (each wait still bounded by
  // its own deadline).
  size_t workers = 128;
  // Requests waiting for a worker before 503. Default: 4096.
  size_t max_queued = 4096;
  // Largest body. Default: 1 MiB.
  size_t body_limit = 1 << 20;
  // Header plus body read, per request. Default: 10 s.
  std::chrono::milliseconds read_timeout{10'000};
  // Keep-alive wait for the next request. Default: 60 s.
  std::chrono::milliseconds idle_timeout{60'000};
  // Writing one reply. Default: 30 s.
  std::chrono::milliseconds write_timeout{30'000};
};

// What Serve returns after Shutdown: "http: Server closed".
extern const errors::Error ErrServerClosed;

class Server {
 public:
  Server(Engine& engine, ServerOptions opts);
  ~Server();  // Shutdown(5 s) when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; afterwards Port() is the bound port.
  errors::Error Listen();
  int Port() const;
  // Serves until Shutdown: returns ErrServerClosed then.
  errors::Error Serve();
  errors::Error ListenAndServe();

  // Stops accepting, closes idle connections, lets the requests that have
  // begun to arrive finish and be answered for at most `bound`, then closes
  // everything. An error naming how many begun requests were left
  // unanswered at the bound.
  errors::Error Shutdown(std::chrono::milliseconds bound);

  // Open connections; requests read and not yet answered.
  size_t Connections() const;
  size_t InFlight() const;

 private:
  friend class Session;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sharesrv::web
