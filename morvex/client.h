#pragma once
// The RPC client: calls "service.method" on an instance that the process
// registry lists and the balancer picks, over one connection per instance
// (dialled on the first call to it; concurrent first calls share the dial,
// which runs in the background up to DialTimeout). On a runtime
// (ClientOption::Runtime) each of its event loops keeps its own connection
// per instance, used by the tasks and threads of that loop: a call's write,
// its reply and the wake-up of its task then stay on one thread, where one
// shared connection would cost two hops between threads per call.
//
//   morvex::Client client;                          // options: base_client.h
//   auto ctx = morvex::WithTimeout(morvex::Background(), 300ms);
//   pb::ReplyMch reply;
//   if (auto err = client.Call(ctx, "merchant.GetMchInfo", arg, &reply)) ...
//   client.Go(morvex::Background(), "stats.Report", arg, std::make_shared<pb::Empty>());
//
// Call waits for the reply within the context's deadline (the dial and room
// in the send queue included); any failure other than an error reported by
// the server (a time-out included) closes and drops the connection, failing
// the other calls waiting on it, and the next call dials anew.
//
// Go never waits on the peer: its context's deadline plays no part, an
// unanswered call ends after GoExpiry, and what would make it wait is its
// start error instead, with nothing sent and `done` never run: a full send
// queue (ErrSendQueueFull), or a dial still running GoDialWait after it
// began (ErrDialing; a Go may wait that long for a dial, so a peer that
// answers is reached on first use).
//
// Close closes every connection and stops the process registry; afterwards
// Call and Go fail with ErrShutdown. Every operation may be called from any
// thread or task. Every wait (the reply, room in the send queue, a dial)
// suspends a calling task and blocks a plain thread. A plain handler on the
// client's own event-loop threads (a DoneFunc) must not wait at all: there
// Go waits for nothing (a dial it starts is ErrDialing) and Call fails with
// "morvex.client: cannot wait on an event-loop thread of the client".

#include <boost/asio.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "libs/errors/error.h"
#include "morvex/balancer.h"
#include "morvex/base_client.h"
#include "morvex/call.h"
#include "morvex/context.h"
#include "pkg/task/sync.h"

namespace morvex {

using CallFunc = std::function<CallResult(const Context& ctx, std::string_view service_method,
                                          Body arg, Body reply)>;
// Gives the started call, or the start error (nothing sent, `done` never runs).
using GoFunc = std::function<errors::Result<std::shared_ptr<Call>>(
    const Context& ctx, std::string_view service_method, Body arg, Body reply,
    std::shared_ptr<void> keep, DoneFunc done)>;

// Wraps the calls of the connections made after it was added; the first
// filter added runs outermost.
class ClientFilter {
 public:
  virtual ~ClientFilter() = default;
  virtual CallFunc FilterCall(CallFunc next) { return next; }
  virtual GoFunc FilterGo(GoFunc next) { return next; }
};

class Client {
 public:
  explicit Client(ClientOption option = {}, std::shared_ptr<Balancer> balancer = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void AddFilter(std::shared_ptr<ClientFilter> filter);

  template <typename Arg, typename Reply>
  errors::Error Call(const Context& ctx, std::string_view service_method, const Arg& arg,
                     Reply* reply) {
    return CallBody(ctx, service_method, Body::Of(&arg), Body::Of(reply)).err;
  }
  // The same, telling whether a failure is the server's own error text.
  template <typename Arg, typename Reply>
  CallResult CallWithResult(const Context& ctx, std::string_view service_method, const Arg& arg,
                            Reply* reply) {
    return CallBody(ctx, service_method, Body::Of(&arg), Body::Of(reply));
  }

  // Starts a call; the error covers the choice of the connection and room in
  // its send queue. The call keeps `reply` alive until it completes; `done`
  // runs at completion.
  template <typename Arg, typename Reply>
  errors::Result<std::shared_ptr<morvex::Call>> Go(const Context& ctx,
                                                   std::string_view service_method, const Arg& arg,
                                                   std::shared_ptr<Reply> reply,
                                                   DoneFunc done = {}) {
    Body body = Body::Of(reply.get());
    return GoBody(ctx, service_method, Body::Of(&arg), body, std::move(reply), std::move(done));
  }

  void Close();

  // The send queues of the connections, for checks of the bounds.
  struct Stats {
    size_t queued_bytes = 0;         // waiting to be written now, all connections
    size_t waiting_for_room = 0;     // calls waiting for room now, all connections
    uint64_t peak_queued_bytes = 0;  // the most one connection held so far
    uint64_t refused_full = 0;       // Go starts refused for a full queue
    uint64_t refused_dialing = 0;    // Go starts refused for a dial still running
  };
  Stats SendStats() const;

  CallResult CallBody(const Context& ctx, std::string_view service_method, Body arg, Body reply);
  errors::Result<std::shared_ptr<morvex::Call>> GoBody(const Context& ctx,
                                                       std::string_view service_method, Body arg,
                                                       Body reply, std::shared_ptr<void> keep,
                                                       DoneFunc done);

 private:
  struct Entry;
  // How long a caller waits for a dial: until its deadline (Call), or
  // until GoDialWait after the dial's start (Go).
  struct DialWait {
    bool go = false;
    std::chrono::steady_clock::time_point deadline;
  };
  errors::Result<std::shared_ptr<Entry>> SelectClient(const Context& ctx,
                                                      std::string_view service_method,
                                                      DialWait wait);
  errors::Result<std::shared_ptr<Entry>> GetClient(const ServiceInfo& info, DialWait wait,
                                                   boost::asio::io_context& io);
  void StartDial(const std::shared_ptr<Entry>& entry, boost::asio::io_context& io,
                 const std::string& addr, std::vector<std::shared_ptr<ClientFilter>> filters);
  // A connection's key: the loop it lives on and the instance.
  using Key = std::pair<const boost::asio::io_context*, std::string>;
  void Drop(const Key& key, const std::shared_ptr<Entry>& entry);

  ClientOption option_;
  std::shared_ptr<Balancer> balancer_;
  std::shared_ptr<SendCounters> counters_ = std::make_shared<SendCounters>();
  // The loop whose connections serve the caller: own_io_, or with a runtime
  // the calling thread's loop (the first loop for a plain thread).
  boost::asio::io_context& CallerIo();

  boost::asio::io_context own_io_;  // unused with a runtime
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  // Dials whose completion is still to run; on a runtime's loop the
  // destructor waits for them, as they use this.
  std::mutex dials_mu_;
  sharesrv::task::CondVar dials_done_;
  size_t dials_ = 0;  // guarded by dials_mu_

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientFilter>> filters_;  // guarded by mu_
  std::map<Key, std::shared_ptr<Entry>> clients_;       // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
};

}  // namespace morvex
