/*
 * Builds the whole line first, then loops on write, since one call may take only part of it.
 */
#include "pkg/log/failure.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/log/encoder.h"

namespace sharesrv::log {

void ReportFailure(std::string_view text) {
  std::string line;
  AppendTime(line, time::Now());
  line += " log: ";
  line += text;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // Interrupted before any byte went out: the same rest is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to tell
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace sharesrv::log
