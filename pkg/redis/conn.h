#pragma once
// One authenticated connection to the server on a non-blocking socket. Every
// wait (connect, room to write, a reply to read) goes through task::WaitFd:
// on a task it suspends the task and leaves the thread to others; on a plain
// thread it blocks that thread in poll(). Not shared: the pool or the
// subscriber owns it and hands it to one user at a time.

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "libs/errors/error.h"
#include "pkg/redis/options.h"
#include "pkg/redis/reply.h"
#include "pkg/task/fd_wait.h"

namespace sharesrv::redis {

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects within dial_timeout, then AUTH and SELECT as the options ask,
  // each waiting up to read_timeout. Server refusals come back with their
  // text.
  static errors::Result<std::unique_ptr<Conn>> Dial(const Options& o);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command as an argument vector and reads its reply. A server
  // error reply gives the reply and an error with the server's text; an I/O
  // or protocol failure marks the connection broken and gives ErrTimeout or
  // an error wrapping ErrLostMidCommand: the command may have run. Each
  // wait for the socket ends after the time-out, and all of them by
  // `deadline`.
  errors::Result<Reply> Do(std::span<const std::string_view> argv,
                           Clock::time_point deadline = Clock::time_point::max());

  // The parts of Do, for the subscriber, which drives the protocol itself.
  // A failed I/O marks the connection broken and gives ErrTimeout or the
  // socket's error as it stands.
  errors::Error Send(std::span<const std::string_view> argv,
                     Clock::time_point deadline = Clock::time_point::max());
  errors::Result<Reply> Receive(Clock::time_point deadline = Clock::time_point::max());
  // Takes a reply already read from the socket, without waiting: true with
  // `out` filled, false when more bytes are needed.
  errors::Result<bool> TakeReply(Reply& out);
  // Reads what the socket holds now, without waiting.
  errors::Error ReadAvailable();
  int fd() const { return ctx_->fd; }

  // Sets the time-out of each later wait to write or read.
  void SetTimeout(std::chrono::milliseconds d) { timeout_ = d; }

  // Whether the connection failed and must be dropped.
  bool Broken() const { return broken_ || ctx_->err != 0; }
  // A cheap check before reuse: false when the server closed the socket or
  // sent something unasked-for while the connection sat idle.
  bool Healthy() const;

 private:
  Conn(redisContext* ctx, std::chrono::milliseconds timeout);

  // Waits until the non-blocking connect ended; its error, if any.
  errors::Error AwaitConnected(Clock::time_point deadline);
  // The end of the next wait for the socket.
  Clock::time_point WaitEnd(Clock::time_point deadline) const;
  // Marks the connection broken and gives `cause`.
  errors::Error Fail(const errors::Error& cause);

  redisContext* ctx_;
  // The socket's registration with the event loop once connected (the
  // connect waits with a one-off one).
  task::FdWatch watch_;
  std::chrono::milliseconds timeout_;
  bool broken_ = false;
  // Where the reader builds the reply it is parsing.
  Reply slot_;
};

}  // namespace sharesrv::redis
