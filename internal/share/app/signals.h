#pragma once
// The four stop signals (SIGTERM, SIGINT, SIGQUIT, SIGHUP), taken over
// before any other thread starts: Block() masks them in the calling thread,
// which every thread started afterwards inherits, and starts one thread that
// waits for them.
//
// Until Arm() a stop signal acts as its default would: the log is flushed
// and the process ends by that signal. After Arm() the first one goes to the
// queue that Wait() reads and every later one is dropped, so a second
// SIGTERM during the stop does not end the process early.
//
//   share::StopSignals sig;
//   sig.Block();          // first thing in main
//   ... start-up ...
//   sig.Arm();
//   int signo = sig.Wait();

#include <condition_variable>
#include <mutex>
#include <thread>

namespace sharesrv::share {

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // The waiting thread stays parked in sigwait; the process ends with it.
  ~StopSignals() = default;

  void Block();
  void Arm();
  // The number of the first stop signal after Arm.
  int Wait();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;  // guarded by mu_
  int first_ = 0;       // guarded by mu_; 0 until a signal is queued
  std::thread thread_;
};

}  // namespace sharesrv::share
