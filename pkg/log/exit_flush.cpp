#include "pkg/log/exit_flush.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "pkg/log/output_queue.h"
#include "pkg/log/rotating_file.h"

namespace sharesrv::log {
namespace {

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

std::atomic<RotatingFile*> g_file{nullptr};
std::atomic<OutputQueue*> g_file_queue{nullptr};
std::atomic<OutputQueue*> g_stdout_queue{nullptr};
struct sigaction g_previous[kCount];  // written once, before the handlers go in

void AtExit() {
  if (OutputQueue* q = g_stdout_queue.load(std::memory_order_acquire)) q->WriteThrough();
  if (OutputQueue* q = g_file_queue.load(std::memory_order_acquire)) q->WriteThrough();
  if (RotatingFile* f = g_file.load(std::memory_order_acquire)) f->StopBuffering();
}

void WriteOutFileAtCrash() noexcept {
  OutputQueue* q = g_file_queue.load(std::memory_order_acquire);
  RotatingFile* f = g_file.load(std::memory_order_acquire);
  if (q != nullptr) q->HaltAtCrash();  // nothing more reaches the file's buffer
  if (f == nullptr) return;
  f->WriteOutAtCrash();
  if (q == nullptr) return;
  int fd = f->CrashFd();
  bool opened = false;
  if (fd < 0) {  // nothing reached the file yet: open it as its first write would
    const std::string& path = f->path();
    char buf[4096];
    if (path.size() < sizeof buf) {
      std::memcpy(buf, path.c_str(), path.size() + 1);
      for (size_t i = 1; i < path.size(); ++i) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        ::mkdir(buf, 0750);  // an existing one fails harmlessly
        buf[i] = '/';
      }
      fd = ::open(buf, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      opened = fd >= 0;
    }
  }
  q->WriteOutAtCrash(fd);
  if (opened) ::close(fd);
}

// Async-signal-safe: atomics, mkdir, open, write, close, nanosleep,
// sigaction and raise only.
void OnFatalSignal(int signo) {
  int saved = errno;
  WriteOutFileAtCrash();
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

void InstallAtExit() {
  std::atexit(AtExit);
}

void InstallSignals() {
  for (int i = 0; i < kCount; ++i) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER | SA_ONSTACK;
    ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  }
}

std::once_flag g_exit_hook, g_signal_hooks;

}  // namespace

void FlushAtExit(RotatingFile* file, OutputQueue* queue) {
  g_file_queue.store(queue, std::memory_order_release);
  g_file.store(file, std::memory_order_release);
  if (file == nullptr) return;
  std::call_once(g_exit_hook, InstallAtExit);
  std::call_once(g_signal_hooks, InstallSignals);
}

void FlushStdoutAtExit(OutputQueue* queue) {
  g_stdout_queue.store(queue, std::memory_order_release);
  if (queue != nullptr) std::call_once(g_exit_hook, InstallAtExit);
}

}  // namespace sharesrv::log
