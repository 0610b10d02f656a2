#pragma once
// The HTTP/1.1 server under the router. Socket I/O runs on the event loop
// of a task runtime; every request, once its header and body are read and
// it has a slot (see Load), runs its handler as a task of its own, so a
// handler waiting on a statement or a reply suspends its task and never
// holds up another request or a thread. Socket completions and task
// resumes share the one loop, so a request costs no hand-over between
// threads.
//
// Load: at most `max_tasks` requests hold a slot, from the moment the
// request is wholly read (header and body) to the end of its answer's
// write. Reading holds no slot: a connection that has sent one byte, or a
// header without its end, or half its body, costs a socket and the bytes
// it sent, however many such connections there are. A request read while
// every slot is taken waits, read, for one (first come, first served;
// nothing is refused with 503), and its connection reads no further
// until it has been answered (pipelined bytes already read, at most one
// chunk, wait in its buffer; the rest stay in the kernel).
// Stacks: a request with a slot whose task finds no stack (Runtime::TrySpawn
// refuses: the runtime's max_stacks or the process's stack budget is taken)
// is queued in the runtime, which starts it when a task ends; until it
// starts, no other request is let in, as at the cap. Nothing aborts, and
// StackWaits() counts these. Checked spawns reserve a stack as a count
// only, so freed stacks are still reused from the runtime's cache.
//
// Bytes: a connection's read buffer holds what arrived plus at most one
// read chunk (kReadChunk, 16 KiB), and a body grows as it arrives, never
// to its announced Content-Length (read_buffer.h). The bytes of requests
// being read and of requests read and waiting for a slot are bounded by
// `read_budget` (default 64 MiB) for the server (the service runs one, so
// for the process). A connection takes its bytes from the budget before
// each read; above three quarters of it, connections holding more than
// 32 KiB (kSmallHolding) are no longer read, and above the whole budget
// none is; the kernel then holds back their peers. Those that wait are read
// again, the smallest holding first, as bytes come back (read_budget.h).
// A connection that is the budget's only holder is always read, so one
// request larger than the budget still completes.
// A request's bytes leave the budget when it gets its slot; from there
// the slots bound them (`max_tasks` times the body limit at most).
//
// Limits (ServerOptions): bodies above 1 MiB are refused with 413 (also
// when announced by Content-Length, before reading them); a request whose
// header and body are not read within `read_timeout` (counted from its first
// byte, or from the accept for a connection's first request) is dropped,
// also while it waits for the budget; a keep-alive connection idle for
// `idle_timeout` is closed; a client sending `Expect: 100-continue` gets
// "100 Continue" as soon as its header is read (the body holds no slot
// either), and the body is read within what remains of the same
// `read_timeout`. A connection that ends after an answer stops sending and
// drains the peer's input for up to 1 s (4 MiB) before it closes, so that
// the peer's kernel does not reset away the answer.
//
// Accepting: the listener has a thread of its own ("http accept"), which
// takes every connection the listen queue holds as soon as it is readable
// (up to 256 per wake-up, one accept4 call each) and hands them to the
// runtime's loops in turn, one post per loop; the loops set up the
// sessions. So a wave of connections opening or closing (10,000 stalled
// clients reaching their read bound and reopened at once) keeps the loops
// busy but never the accepts: a new connection waits in the listen queue
// only behind the connections that came before it, for the time their
// accept4 calls take. The listen queue asked for is 65,535; the kernel caps
// it at net.core.somaxconn (4,096 by default), and a connection arriving
// while it is full has its SYN dropped and retried by the client's kernel
// (1 s later, then doubling). Connections() counts a connection from its
// accept.
//
// Waiting: a connection's first request is waited for as Asio waits (a
// re-arm of the socket per wait). A connection kept alive after an answer
// waits on a standing edge-triggered registration of a duplicate of its
// descriptor instead (read_edges.h): no system call per wait, and its
// first read takes 2 KiB of room from the budget and reads without asking
// how much came. The duplicate costs a descriptor per kept-alive
// connection; it is made only while fewer than half the process's
// descriptors (soft RLIMIT_NOFILE) are taken.
//
// Shutdown: a connection is idle only while it waits for the first byte of
// a request. Idle connections are closed at once; a request whose first
// byte has arrived is read to its end, handled and answered (with
// "Connection: close") within the shutdown bound; whatever is still open at
// the bound is closed. During the stop this rule wins over the byte
// budget: from the stop on, the budget lets every reader in, so that no
// request begun before the stop waits for bytes to come back (for at most
// the shutdown bound, and no new request begins: the budget can be passed
// only by requests begun before the stop).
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
#include <cstdint>
#include <memory>
#include <string>

#include "libs/errors/error.h"
#include "pkg/task/task.h"
#include "pkg/web/engine.h"

namespace sharesrv::web {

class Session;

inline constexpr char kListenAddrEnv[] = "SHARESRV_HTTP_LISTEN_ADDR";

// Upper bound of ServerOptions::max_tasks' default. A request in its
// handler costs its task's stack (256 KiB reserved, a few pages touched)
// and a socket, about 7 KB resident (bench/http_waiting_bench).
// ThreadSanitizer ends the process above about 8,000 threads plus tasks,
// so its builds keep the cap well below that.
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

// Default of ServerOptions::max_tasks, sized at start from the process's
// stacks: min(kDefaultMaxTasks, task::StackBudget() / 2). The RPC server's
// default cap takes the other half (morvex/server.h), so both servers at
// their caps hold at most StackBudget() stacks, two mappings each: within
// three quarters of vm.max_map_count (10,000 each at the kernel's default
// of 65,530, i.e. 40,000 mappings). A request that finds no stack all the
// same (the runtime's max_stacks, or other tasks holding the budget) waits
// as at the cap: see Load above.
size_t DefaultMaxTasks();

struct ServerOptions {
  // Default: 0, any free port (see Port()).
  int port = 0;
  // Default: empty, $SHARESRV_HTTP_LISTEN_ADDR or else every interface.
  std::string listen_addr;
  // The runtime whose loop runs the sockets and whose tasks run the
  // handlers; not owned. Default: null, the server makes its own with the
  // default RuntimeOptions.
  task::Runtime* runtime = nullptr;
  // Requests read and let in to run (each at most one handler task); a
  // request read above it waits for one to end. 0 counts as 1. Default:
  // DefaultMaxTasks(), 10,000 at the default vm.max_map_count (1,000 under
  // ThreadSanitizer).
  size_t max_tasks = DefaultMaxTasks();
  // Bytes held by requests being read and by requests read and waiting
  // for a slot, over all connections (see above). Default: 64 MiB.
  size_t read_budget = 64 << 20;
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

  // Open connections; requests handed to their handlers and not yet
  // answered; requests holding a slot (handled or answered) and not yet
  // ended; requests read and waiting for a slot.
  size_t Connections() const;
  size_t InFlight() const;
  size_t Admitted() const;
  size_t Waiting() const;
  // Requests whose task found no stack since the server started (each
  // waited for one, see Load).
  uint64_t StackWaits() const;
  // Bytes counted in the read budget; connections not read because the
  // budget has no room for them.
  size_t Buffered() const;
  size_t HeldBack() const;

 private:
  friend class Session;
  struct Impl;
  // Before impl_, so it ends after: sessions still queued on its loop hold
  // the server state.
  std::unique_ptr<task::Runtime> owned_rt_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sharesrv::web
