#pragma once
// The HTTP/1.1 server under the router. Socket I/O runs on the event loop
// of a task runtime; every request, once its header and body are read, runs
// its handler as a task of its own, started at once, so a handler waiting
// on a statement or a reply suspends its task and never holds up another
// request or a thread. Socket completions and task resumes share the one
// loop, so a request costs no hand-over between threads.
//
// Load: at most `max_tasks` requests are in flight, from the first byte
// read to the end of the answer's write. A connection whose next request
// arrives above the cap is not read until a request ends (first come,
// first served): the peer waits in TCP, nothing is buffered for it and
// nothing is refused. The wait list holds one entry per waiting
// connection, no request bytes.
//
// Limits (ServerOptions): bodies above 1 MiB are refused with 413 (also
// when announced by Content-Length, before reading them); a request whose
// header and body are not read within `read_timeout` (counted from its first
// byte, or from the accept for a connection's first request) is dropped; a
// keep-alive connection idle for `idle_timeout` is closed; a client sending
// `Expect: 100-continue` gets "100 Continue" before its body is read, and
// the body is read within what remains of `read_timeout` (counted from
// when the request is let in, for one that waited at the cap). A
// connection that ends after an answer stops sending and drains the peer's
// input for up to 1 s (4 MiB) before it closes, so that the peer's kernel
// does not reset away the answer.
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
// Listen, Serve and Shutdown may be called from different threads or tasks;
// Serve once per Server. A runtime given in the options must outlive the
// Server and stay running until its Shutdown has returned; one the server
// makes itself ends with the Server, which must then not be destroyed on
// one of that runtime's tasks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "libs/errors/error.h"
#include "pkg/task/task.h"
#include "pkg/web/engine.h"

namespace sharesrv::web {

class Session;

inline constexpr char kListenAddrEnv[] = "SHARESRV_HTTP_LISTEN_ADDR";

// Default of ServerOptions::max_tasks. A waiting request costs its task's
// stack (256 KiB reserved, a few pages touched) and a socket, about 7 KB
// resident (bench/http_waiting_bench). ThreadSanitizer ends the process above about
// 8,000 threads plus tasks, so its builds keep the cap well below that.
#if defined(__SANITIZE_THREAD__)
inline constexpr size_t kDefaultMaxTasks = 1'000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr size_t kDefaultMaxTasks = 1'000;
#else
inline constexpr size_t kDefaultMaxTasks = 10'000;
#endif
#else
inline constexpr size_t kDefaultMaxTasks = 10'000;
#endif

struct ServerOptions {
  // Default: 0, any free port (see Port()).
  int port = 0;
  // Default: empty, $SHARESRV_HTTP_LISTEN_ADDR or else every interface.
  std::string listen_addr;
  // The runtime whose loop runs the sockets and whose tasks run the
  // handlers; not owned. Default: null, the server makes its own with the
  // default RuntimeOptions.
  task::Runtime* runtime = nullptr;
  // Requests in flight (each at most one handler task) before the server
  // stops reading new requests; 0 counts as 1. Default: kDefaultMaxTasks,
  // 10,000 (1,000 under ThreadSanitizer).
  size_t max_tasks = kDefaultMaxTasks;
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

  // Open connections; requests read and not yet answered; requests let in
  // under the cap (read, handled or answered) and not yet ended;
  // connections whose next request waits, unread, for the cap.
  size_t Connections() const;
  size_t InFlight() const;
  size_t Admitted() const;
  size_t Waiting() const;

 private:
  friend class Session;
  struct Impl;
  // Before impl_, so it ends after: sessions still queued on its loop hold
  // the server state.
  std::unique_ptr<task::Runtime> owned_rt_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sharesrv::web
