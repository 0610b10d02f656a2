/*
 * Turns one log call into one finished line and hands it over in a single piece, so lines from
 * different threads cannot mix. The line is built without a lock; the mutex is taken only to look
 * at the test sink. With a sink set the line goes there and nowhere else, otherwise it is queued
 * for standard error.
 */
#include "plinto/prop/console.h"

#include <chrono>
#include <mutex>
#include <string>

#include "pkg/log/encoder.h"
#include "pkg/log/stderr.h"
#include "pkg/time/clock.h"

namespace plinto::prop::console {
namespace {

std::mutex out_mu;
std::function<void(std::string_view)>* capture = nullptr;  // guarded by out_mu; tests only

std::string_view Name(Level lvl) {
  switch (lvl) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

// "2024-03-05T14:07:09.042+0800" in the host's zone.
void AppendStamp(std::string& out, sharesrv::time::TimePoint now) {
  std::tm tm = sharesrv::time::LocalTm(now);
  // Taking the floor rather than truncating keeps the milliseconds within 0 to 999 for times
  // before 1970 too.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                now - std::chrono::floor<std::chrono::seconds>(now))
                .count();
  // tm_gmtoff is in seconds east of UTC. For -12600 this gives -210 minutes, so the sign is split
  // off first and 210 prints as 0330.
  long off_min = tm.tm_gmtoff / 60;
  char sign = off_min < 0 ? '-' : '+';
  if (off_min < 0) off_min = -off_min;
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, sign,
                     off_min / 60, off_min % 60);
}

}  // namespace

namespace detail {

void Write(Level lvl, const sharesrv::log::SourceLoc& loc, std::string_view msg) {
  std::string line;
  line.reserve(64 + msg.size());
  AppendStamp(line, sharesrv::time::Now());
  line += '\t';
  line += Name(lvl);
  line += '\t';
  line += sharesrv::log::ShortCaller(loc.file_name());
  line += fmt::format(":{}\t", loc.line());
  line += msg;
  line += '\n';
  {
    std::lock_guard lock(out_mu);
    if (capture != nullptr) {
      (*capture)(line);
      return;
    }
  }
  // Callers run on tasks (Client::Request): the line is queued for the
  // standard-error writer, never written here.
  sharesrv::log::WriteStderr(line);
}

}  // namespace detail

// The old sink is deleted under the lock because Write calls it while holding the same lock. For
// that reason a sink must not log through the console itself: it would wait for itself.
void SetOutputForTest(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(out_mu);
  delete capture;
  capture = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
}

}  // namespace plinto::prop::console
