#pragma once
// One call in flight on a client connection. The connection completes it
// exactly once: with the reply decoded into the caller's record, with the
// server's error text (IsServiceError), or with the framework's own failure
// (time-out, connection loss, frame or codec error).
//
// Wait suspends a calling task and blocks a plain thread; Complete, which
// runs on event-loop threads, only wakes the waiter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/errors/error.h"
#include "morvex/codec/proto/body.h"
#include "pkg/task/sync.h"

namespace morvex {

class Call;
// Runs once when the call completes, on the thread that completes it (often
// an event-loop thread): it must not block.
using DoneFunc = std::function<void(Call&)>;

// The outcome of a call.
struct CallResult {
  errors::Error err;           // no error on success
  bool service_error = false;  // err is the text the server reported
};

class Call {
 public:
  Call(std::string service_method, Body reply, std::shared_ptr<void> keep, DoneFunc done)
      : ServiceMethod(std::move(service_method)),
        reply_(reply),
        keep_(std::move(keep)),
        done_(std::move(done)) {}

  const std::string ServiceMethod;

  // Waits for completion, at most until `deadline`; true once completed.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  bool Completed() const;
  // Valid after completion.
  CallResult Result() const;
  errors::Error Error() const { return Result().err; }
  bool IsServiceError() const { return Result().service_error; }
  uint64_t Seq() const { return seq_; }

 private:
  friend class BaseClient;
  void Complete(errors::Error err, bool service_error = false);

  Body reply_;
  std::shared_ptr<void> keep_;  // keeps a Go caller's reply record alive
  DoneFunc done_;
  uint64_t seq_ = 0;
  std::chrono::steady_clock::time_point
      expires_{};  // of the pending entry; zero: the caller's deadline rules

  mutable std::mutex mu_;
  bool completed_ = false;            // guarded by mu_
  CallResult result_;                 // guarded by mu_
  sharesrv::task::Event done_event_;  // set once completed_ is
};

}  // namespace morvex
