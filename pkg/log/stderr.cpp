#include "pkg/log/stderr.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/log/output_queue.h"

namespace sharesrv::log {
namespace {

void WriteToStderr(std::string_view lines) {
  while (!lines.empty()) {
    ssize_t n = ::write(STDERR_FILENO, lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone: nowhere left to tell
    lines.remove_prefix(static_cast<size_t>(n));
  }
}

// Lives for the process: code may write from any thread up to the end.
OutputQueue& Queue() {
  static OutputQueue* q = [] {
    auto* made = new OutputQueue(WriteToStderr,
                                 {.capacity = size_t{1} << 20, .thread_name = "stderr writer"});
    std::atexit([] { Queue().WriteThrough(); });
    return made;
  }();
  return *q;
}

}  // namespace

void WriteStderr(std::string_view line) {
  (void)Queue().Push(line);
}

void SyncStderr() {
  Queue().Drain();
}

}  // namespace sharesrv::log
