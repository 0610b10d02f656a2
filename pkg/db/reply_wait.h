#pragma once
// The connector's non-blocking calls read a reply before they wait for it:
// after sending a command they call recv(), meet EAGAIN (the server has
// not answered yet, as good as always), and only then ask to wait. On a
// task, where a connected socket's wait consumes the edges its standing
// registration reported (task::FdWatch::WaitEdge), that read is a system
// call that tells nothing the wait would not: the reply's arrival is an
// edge, reported whenever it comes, before or during the wait.
//
// So a connection's socket methods are swapped for a copy whose read
// answers EAGAIN, without a system call, for the first read after a
// command was written, while a call runs under a ReplyWait::Scope: the
// connector then asks to wait for reading, and reads once the wait says
// the socket is readable. Every other read is the connector's own.
//
// What it costs: a reply that is already there when the command's write
// returns (the server answered within the write) is read after a wait
// that finds its edge, one pass of the loop later, where it was read at
// once before. That wait may suspend the task until the loop next polls
// its sockets (at most 100 µs of other tasks, see pkg/task/task.h).
//
// Built on the connector's transport layer (ma_pvio.h, MARIADB_PVIO's
// method table), which is below its documented API: only a plain socket
// transport (no TLS) is gated, and a connector whose table differs from
// what was seen first is left alone.

typedef struct st_mysql MYSQL;

namespace sharesrv::db::detail {

class ReplyWait {
 public:
  // Gates `m`'s reads, once it is connected. False when its transport is
  // not a plain socket: its reads stay the connector's own.
  static bool Install(MYSQL* m);

  // While alive, the calling thread's connector calls on a gated
  // connection wait before the first read after a write, with `state`
  // telling whether a write came since the last read. Spans one call of
  // a *_start or *_cont function, never a suspension.
  class Scope {
   public:
    explicit Scope(ReplyWait* state);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ReplyWait* prev_;
  };

  // A command was written and its reply not yet read.
  bool wrote = false;
};

}  // namespace sharesrv::db::detail
