#pragma once
// One authenticated connection to the server. Not shared between threads:
// the pool or the subscriber owns it and hands it to one user at a time.

#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "libs/errors/error.h"
#include "pkg/redis/options.h"
#include "pkg/redis/reply.h"

namespace sharesrv::redis {

// Blocks SIGPIPE on this thread while a socket is written, so that a peer
// that went away yields EPIPE instead of ending the process. A SIGPIPE that
// the guarded write raised is swallowed; one pending before is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

class Conn {
 public:
  // Connects (dial_timeout), sets the read/write time-out, then AUTH and
  // SELECT as the options ask. Server refusals come back with their text.
  static errors::Result<std::unique_ptr<Conn>> Dial(const Options& o);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command as an argument vector and reads its reply. A server
  // error reply gives the reply and an error with the server's text; an I/O
  // or protocol failure marks the connection broken and gives ErrTimeout or
  // an error wrapping ErrLostMidCommand: the command may have run.
  errors::Result<Reply> Do(std::span<const std::string_view> argv);

  // Sets the time-out of each later socket read and write; false (and the
  // connection broken) when the socket refuses it.
  bool SetTimeout(std::chrono::milliseconds d);

  // Whether the connection failed and must be dropped.
  bool Broken() const { return broken_ || ctx_->err != 0; }
  // A cheap check before reuse: false when the server closed the socket or
  // sent something unasked-for while the connection sat idle.
  bool Healthy() const;

  // For the subscriber, which drives the protocol itself.
  redisContext* context() { return ctx_; }
  void MarkBroken() { broken_ = true; }
  // The error of the last failed I/O on this connection.
  errors::Error IoError() const;

 private:
  explicit Conn(redisContext* ctx) : ctx_(ctx) {}

  redisContext* ctx_;
  bool broken_ = false;
};

// Copies a protocol reply into a Reply.
Reply Convert(const redisReply* r);

}  // namespace sharesrv::redis
