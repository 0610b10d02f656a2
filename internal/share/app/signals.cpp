// Stop signals: a sigwait thread in front of a queue of capacity one.

#include "internal/share/app/signals.h"

#include <pthread.h>
#include <signal.h>

#include "pkg/log/log.h"
#include "pkg/task/outside.h"

namespace sharesrv::share {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  return set;
}

// Ends the process by `signo` with its default action (after a log flush).
[[noreturn]] void DieBy(int signo) {
  log::Sync();
  signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signo);
  _exit(128 + signo);  // a default action that does not end the process
}

}  // namespace

void StopSignals::Block() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { Loop(); });
  thread_.detach();
}

void StopSignals::Loop() {
  task::OutsideThread outside("signal wait");
  sigset_t set = StopSet();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    std::unique_lock lock(mu_);
    if (!armed_) {
      lock.unlock();
      DieBy(signo);
    }
    if (first_ == 0) {
      first_ = signo;
      cv_.notify_all();
    }
  }
}

void StopSignals::Arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
}

int StopSignals::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return first_ != 0; });
  return first_;
}

}  // namespace sharesrv::share
