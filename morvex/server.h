#pragma once
// The RPC server: one service object exposed over TCP.
//
//   auto [srv, err] = morvex::NewServer("share", {.Runtime = &rt});
//   srv->AddFilter(metrics);
//   srv->Register(&svc, {morvex::Method("GetData", &Svc::GetData)});
//   err = srv->Serve("tcp", ":9000");   // blocks until Close or failure
//
// Serve listens first and only then registers the server in the process
// registry, so an address in use never leaves a registered address with
// nothing behind it. A host part that is empty or "0.0.0.0" means the local
// IPv4 address (util::GetLocalIPv4, MORVEX_LOCAL_IPV4 overrides it). Port 0
// takes a free port; Addr() tells which.
//
// Tasks. The listener and the connections run on the event loop of a task
// runtime (ServerOption::Runtime, or one the server owns), and every frame
// read, heartbeats included, is started at once as a task of its own on
// that runtime: a method that waits (a statement, a call to another
// service, a sleep) suspends its task, so a slow method holds up nothing
// but its own request, and reading, completions and task resumes share one
// loop with no thread hop per request. Methods must follow the runtime's
// rules (pkg/task/task.h): no thread-blocking waits. Every public operation
// may be called from any thread; Close and the destructor block the calling
// thread, so call them from a plain thread.
//
// Tasks in flight are capped per server (MaxTasks). At the cap a
// connection that has a frame to hand out keeps it and stops reading (the
// peer waits in TCP); when a task ends its slot goes to the connection that
// waited longest. The queue of waiting connections holds each connection
// at most once, so it is bounded by the connections open. A frame whose
// task finds no stack (Runtime::TrySpawn refuses: the runtime's max_stacks
// or the process's stack budget is taken) is queued in the runtime, which
// starts it when a task ends; until it starts, the server hands out no
// frame, as at the cap. Nothing aborts; ServerLoad::stack_waits counts
// them. A checked spawn reserves a stack as a count only, so freed stacks
// are still reused from the runtime's cache.
//
// Connections. A connection's reader starts a task for each request and
// reads on, until one of the connection's bounds below is reached: then it
// stops reading (the peer waits in TCP, other connections go on) and reads
// on once its replies are written or its requests finish. Requests are not
// all started at once: a connection runs at most MaxRequestsUnread calls of
// its methods that will answer (heartbeats, requests without reply and
// requests for what is not served here answer with at most their own size
// and are not counted) until its peer shows it reads (each reply the socket
// takes without refusing bytes lets one more run, up to MaxRequests), and
// falls back to MaxRequestsUnread whenever its socket refuses bytes; at
// MaxQueuedReplyBytes queued it starts none. A peer that never reads thus
// leaves at most MaxQueuedReplyBytes plus MaxRequestsUnread replies queued
// (plus the replies of requests it had started while it still read), however
// much larger than the requests the replies are.
//
// Frames being read. A frame above 64 KiB reserves its announced length
// from a budget shared by the process (FrameBudget, 64 MiB) when its
// length arrives; its body is read only once the reservation is granted,
// and the reservation ends when the frame is whole. Frames wait for the
// budget in the order they asked; a frame that fits in the budget always
// completes, so frames above MaxRequestBytes are still read. A frame not
// whole within FrameReadTimeout of its first byte ends the connection's
// reading (the requests already read are still answered); time in which the
// server held reading back is not counted. When reading ends
// (the peer's clean end of stream, a broken frame), the requests already
// read still run and are answered; after the last of them the connection
// writes what is queued, shuts its write side, drops what the peer still
// sends for up to 1 s (4 MiB) and closes, so the replies just written are not
// lost to a reset.
//
// Close: deregisters, answers frames that arrive from then on with the error
// "connection is shut down" (never reaching the service), waits up to
// CloseWait for the requests running or queued and for their replies to be
// written to the sockets, and keeps accepting meanwhile: connections that
// arrive while it waits are read and answered the same way. Then it accepts
// what is left in the listener's backlog, closes the listener, and shuts
// every connection down: frames already in its socket are answered first,
// then it closes the lingering way. So a request that reached the server
// before the listener closed gets an answer, not a reset.
//
// Memory. Per connection, with the defaults: up to MaxRequestBytes (4 MiB)
// of requests read and unfinished, plus MaxQueuedReplyBytes (4 MiB) of
// replies queued, each exceeded by at most the frame that crossed it, plus
// the replies of requests already running (MaxRequestsUnread of them while
// the peer does not read, up to MaxRequests while it does), plus the read
// buffer, which holds at most 64 KiB and the frame being read (the frames
// being read above 64 KiB share the process's FrameBudget), plus at most
// one frame held back at the task cap or at the reply window. Running tasks are part of
// MaxRequests/MaxRequestBytes. The frame buffer pool shared by the
// framework keeps at most 32 MiB in all and no buffer above 1 MiB
// (bufferpool::Pool).

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/task/sync.h"
#include "pkg/task/task.h"

#include "libs/errors/error.h"
#include "morvex/context.h"
#include "morvex/errors.h"
#include "morvex/protocol/tcp/message.h"
#include "morvex/registry.h"
#include "morvex/service.h"
#include "morvex/state.h"
#include "morvex/transport/socket/conn.h"

namespace morvex {

namespace task = sharesrv::task;

using Transporter = socket::Conn;

using ServeFunc = std::function<errors::Error(const std::string& network, const std::string& addr)>;
// Handles one request; `resp` is prepared by the server (type, number,
// service, method, metadata of the request) and written by the handler.
using RequestHandlerFunc =
    std::function<void(Context& ctx, Message& req, Message& resp, Transporter& tr)>;
using CloseFunc = std::function<errors::Error()>;

// Wraps the three stages of a server. Filters run in the order added: the
// first added is outermost.
class ServerFilter {
 public:
  virtual ~ServerFilter() = default;
  virtual CloseFunc FilterClose(CloseFunc next) { return next; }
  virtual RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) { return next; }
  virtual ServeFunc FilterServe(ServeFunc next) { return next; }
};

// Upper bound of the default cap on a server's request tasks in flight.
// Each task holds a stack (256 KiB reserved, a few pages touched): 10,000
// of them stay far below the memory a share service may use.
// ThreadSanitizer ends the process above about 8,000 threads and fibers,
// so its builds keep 1,000.
#if defined(__SANITIZE_THREAD__)
inline constexpr size_t kDefaultMaxTasks = 1000;
#else
inline constexpr size_t kDefaultMaxTasks = 10000;
#endif

// Default of ServerOption::MaxTasks, sized at start from the process's
// stacks: min(kDefaultMaxTasks, task::StackBudget() / 2). The HTTP server's
// default cap takes the other half (pkg/web/server.h), so both at their
// caps hold at most StackBudget() stacks: within three quarters of
// vm.max_map_count, two mappings per stack.
size_t DefaultMaxTasks();

struct ServerOption {
  // Runtime whose event loop runs the sockets and whose tasks run the
  // requests; not owned, and must outlive the server. Default: null, the
  // server makes and owns one with default RuntimeOptions.
  task::Runtime* Runtime = nullptr;
  // Request tasks in flight (heartbeats included) across all connections;
  // at the cap the server stops reading until tasks end. Default:
  // DefaultMaxTasks() (10,000 at the default vm.max_map_count; 1,000 under
  // ThreadSanitizer).
  size_t MaxTasks = DefaultMaxTasks();
  // How long Close waits for requests in flight and for their replies to
  // be written. Default: 30 s.
  std::chrono::milliseconds CloseWait{30000};
  // Bounds of one connection; above any of the first three its reader stops
  // reading until they drain.
  // Reply bytes queued and not yet written. Default: 4 MiB.
  size_t MaxQueuedReplyBytes = 4 << 20;
  // Bytes of requests read and not yet finished. Default: 4 MiB.
  size_t MaxRequestBytes = 4 << 20;
  // Requests read and not yet finished. Default: 256.
  size_t MaxRequests = 256;
  // Requests that will answer, run by a connection whose peer is not
  // reading its replies (and by a new connection until its peer has read
  // some). Default: 4.
  size_t MaxRequestsUnread = 4;
  // A connection whose queued replies stay above MaxQueuedReplyBytes this
  // long (the peer does not read) is closed. Default: 30 s.
  std::chrono::milliseconds WriteStallTimeout{30000};
  // A frame not whole this long after its first byte ends its connection's
  // reading. Default: 10 s.
  std::chrono::milliseconds FrameReadTimeout{10000};
  // Budget for frames being read; not owned, and must outlive the server.
  // Default: null, socket::FrameBudget::Process(), 64 MiB shared by every
  // server of the process.
  socket::FrameBudget* FrameBudget = nullptr;
};

// What the connections of a server hold now.
struct ServerLoad {
  size_t connections = 0;         // open, reading or finishing
  size_t paused_readers = 0;      // connections not read because of their bounds
  size_t queued_reply_bytes = 0;  // replies queued and not yet written
  size_t request_bytes = 0;       // requests read and not yet finished
  uint64_t requests_read = 0;     // since the server started
  size_t tasks = 0;               // request tasks in flight (slots taken)
  uint64_t stack_waits = 0;       // frames whose task found no stack, since the start
};

class Server {
 public:
  Server(std::string name, ServerOption option);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void AddFilter(std::shared_ptr<ServerFilter> filter);

  // Registers `receiver`'s methods as the one service of this server, named
  // after the server. `receiver` must outlive the server.
  template <typename S>
  errors::Error Register(S* receiver, std::vector<MethodEntry<S>> methods,
                         const std::string& metaData = "") {
    std::vector<Entry> erased;
    for (auto& m : methods)
      erased.push_back(Entry{std::move(m.name), std::move(m.invoke), m.dummy_reply});
    return RegisterErased(receiver, std::move(erased));
  }

  // Listens on `addr` ("host:port"), registers and serves until Close
  // (ErrShutdown) or a failure.
  errors::Error Serve(const std::string& network, const std::string& addr);
  // Serve on a thread of the server; returns once listening (no error) or
  // when serving failed to start.
  errors::Error Start(const std::string& network, const std::string& addr);

  errors::Error Close();

  // The address served ("ip:port"), set once listening.
  std::string Addr() const;
  ServerLoad Load() const;
  const ServiceInfo& Info() const { return info_; }

 private:
  struct Entry {
    std::string name;
    Invoker invoke;
    bool dummy_reply;
  };
  struct Service {
    std::string name;
    void* receiver;
    std::map<std::string, Entry> methods;  // in name order
  };

  class Gate;

  errors::Error RegisterErased(void* receiver, std::vector<Entry> methods);
  errors::Error ServeLoop(const std::string& network, const std::string& addr);
  errors::Error DoClose();
  void Accept();
  void AcceptDone();
  void OnAccepted(std::shared_ptr<socket::Conn> conn);
  void OnFrame(socket::Conn* conn, Message& req);
  void HandleRequest(Context& ctx, Message& req, Message& resp, Transporter& tr);
  void EndServing(errors::Error why);

  ServiceInfo info_;
  ServerOption option_;
  State state_;
  std::vector<std::shared_ptr<ServerFilter>> filters_;
  RequestHandlerFunc handler_;  // fixed before serving starts

  std::unique_ptr<task::Runtime> own_runtime_;  // when none was given
  task::Runtime* runtime_;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::strand<boost::asio::io_context::executor_type>> accept_strand_;
  std::unique_ptr<boost::asio::steady_timer> accept_timer_;  // accept strand only
  std::chrono::milliseconds accept_delay_{0};                // accept strand only
  bool accept_stopped_ = false;                              // accept strand only

  mutable std::mutex mu_;  // never held across a wait
  task::CondVar cv_;
  // Whether `h` is a request for a method registered here.
  bool Serves(const Header& h) const;
  // Whether its reply may exceed the request: a call of a method served
  // here that asks for a reply.
  bool Answers(const Header& h) const;

  mutable std::shared_mutex services_mu_;
  std::map<std::string, std::shared_ptr<const Service>> services_;  // guarded by services_mu_
  std::set<std::shared_ptr<socket::Conn>> conns_;                   // guarded by mu_
  std::atomic<uint64_t> requests_read_{0};
  std::atomic<uint64_t> stack_waits_{0};
  bool accepting_ = false;      // an accept or its retry timer pending; guarded by mu_
  bool listening_ = false;      // guarded by mu_
  bool serve_ended_ = false;    // guarded by mu_
  errors::Error serve_result_;  // guarded by mu_
  bool registered_ = false;     // guarded by mu_
  bool shutting_down_ = false;  // Close shuts connections down; guarded by mu_
  std::thread serve_thread_;
};

// NewServer: a server named `name`.
errors::Result<std::unique_ptr<Server>> NewServer(std::string name, ServerOption option = {});

// Delay after a temporary accept failure: 5 ms, then doubled up to 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds last);

// Writes `msg` as one frame on `tr`. A frame above the frame limit is not
// sent: its error is returned, so the caller can answer with an error
// response instead. A failed write is logged and dropped.
errors::Error WriteMessage(const Message& msg, Transporter& tr);

}  // namespace morvex
