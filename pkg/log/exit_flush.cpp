#include "pkg/log/exit_flush.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "pkg/log/rotating_file.h"

namespace sharesrv::log {
namespace {

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

std::atomic<RotatingFile*> g_file{nullptr};
struct sigaction g_previous[kCount];  // written once, before the handlers go in

void AtExit() {
  if (RotatingFile* f = g_file.load(std::memory_order_acquire)) f->StopBuffering();
}

// Async-signal-safe: atomics, write, nanosleep, sigaction and raise only.
void OnFatalSignal(int signo) {
  int saved = errno;
  if (RotatingFile* f = g_file.load(std::memory_order_acquire)) f->WriteOutAtCrash();
  for (int i = 0; i < kCount; ++i) {
    if (kFatalSignals[i] != signo) continue;
    ::sigaction(signo, &g_previous[i], nullptr);
    break;
  }
  // Not blocked here (SA_NODEFER): the signal takes its former action at
  // once. A fault raised by an instruction comes again on return anyway.
  ::raise(signo);
  errno = saved;
}

void Install() {
  std::atexit(AtExit);
  for (int i = 0; i < kCount; ++i) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER | SA_ONSTACK;
    ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  }
}

}  // namespace

void FlushAtExit(RotatingFile* file) {
  static std::once_flag installed;
  g_file.store(file, std::memory_order_release);
  if (file != nullptr) std::call_once(installed, Install);
}

}  // namespace sharesrv::log
