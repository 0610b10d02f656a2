#include "pkg/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/log/encoder.h"
#include "pkg/log/exit_flush.h"
#include "pkg/log/failure.h"
#include "pkg/log/output_queue.h"
#include "pkg/log/rotating_file.h"
#include "pkg/log/sampler.h"
#include "pkg/log/stack.h"
#include "pkg/log/task_stall.h"
#include "pkg/log/testing.h"

namespace sharesrv::log {
namespace {

// Where finished lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Sync() = 0;
  virtual void Flush() { Sync(); }
};

// Standard output goes out on the logger's own writer thread, through one
// queue for every standard-output logger (the one used before Init
// included), so lines never interleave and a stalled pipe never holds a
// caller. The queue drops entries rather than wait: this mode samples
// anyway, and a reader that stopped must not stop the service.
std::mutex g_stdout_mu;                                             // the capture hook
std::function<void(std::string_view)>* g_stdout_capture = nullptr;  // tests only

void WriteStdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ReportFailure(fmt::format("write error: {}", std::strerror(errno)));
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Lives for the process: code may log from any thread up to the very end.
OutputQueue& StdoutQueue() {
  static OutputQueue* q = [] {
    auto* made = new OutputQueue(WriteStdout);
    FlushStdoutAtExit(made);
    return made;
  }();
  return *q;
}

class StdoutSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    {
      std::lock_guard lock(g_stdout_mu);
      if (g_stdout_capture != nullptr) {
        (*g_stdout_capture)(line);
        return;
      }
    }
    StdoutQueue().Push(line);
  }
  void Sync() override {
    StdoutQueue().Drain();
    // Plain-text output of other code may sit in the stdio buffer.
    std::fflush(stdout);
  }
  void Flush() override {
    StdoutQueue().WriteThrough();
    std::fflush(stdout);
  }
};

// The file is written by the queue's writer thread: opening it, writing
// out its buffer and renaming it at rotation never happen on the caller's
// thread. Every entry is to be written in this mode, so a caller waits a
// bounded time for room before its entry is dropped; a healthy disk keeps
// far ahead of the bound.
constexpr auto kFileFullWait = std::chrono::seconds(10);

class FileSink final : public Sink {
 public:
  explicit FileSink(std::string path)
      : file_(std::move(path)),
        queue_(
            [this](std::string_view entry) {
              if (auto err = file_.Write(entry)) {
                ReportFailure(fmt::format("write error: {}", err.Text()));
              }
            },
            QueueOptions{.full_wait = kFileFullWait, .per_line = true}) {}
  void Write(std::string_view line) override { queue_.Push(line); }
  void Sync() override {
    queue_.Drain();
    if (auto err = file_.Sync()) ReportFailure(err.Text());
  }
  void Flush() override {
    queue_.WriteThrough();
    if (auto err = file_.Flush()) ReportFailure(err.Text());
  }
  RotatingFile& file() { return file_; }
  OutputQueue& queue() { return queue_; }

 private:
  RotatingFile file_;
  OutputQueue queue_;  // after file_: destroyed first, writing out into it
};

struct Logger {
  std::unique_ptr<Sink> sink;
  std::unique_ptr<Sampler> sampler;  // standard-output mode only
  bool stack = false;                // file mode only
};

Logger* NewStdoutLogger() {
  return new Logger{std::make_unique<StdoutSink>(), std::make_unique<Sampler>(), false};
}

Logger* NewFileLogger(std::string_view file) {
  auto sink = std::make_unique<FileSink>(std::string(file));
  // The logger is never destroyed: its buffer is written out when the
  // process ends, by exit or by a fatal signal.
  FlushAtExit(&sink->file(), &sink->queue());
  return new Logger{std::move(sink), nullptr, true};
}

std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Both loggers live until the process ends: code may log from any thread up
// to the very end. Entries reach standard output or the file through the
// writer thread; the file is flushed within its flush interval, by Sync at
// shutdown, by Fatal, at exit and at a fatal signal (exit_flush.h).
std::mutex g_init_mu;
std::atomic<Logger*> g_logger{nullptr};  // built by the first successful Init
std::atomic<Logger*> g_early{nullptr};   // standard output, for entries before Init

Logger* Early() {
  if (Logger* l = g_early.load(std::memory_order_acquire)) return l;
  Logger* made = NewStdoutLogger();
  Logger* expected = nullptr;
  if (g_early.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  delete made;
  return expected;
}

Logger* Current() {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) return l;
  return Early();
}

}  // namespace

errors::Error Init(std::string_view file, std::string_view level) {
  auto [lvl, err] = ParseLevel(level);
  if (err) return err;
  g_level.store(static_cast<int>(lvl), std::memory_order_relaxed);
  std::lock_guard lock(g_init_mu);
  if (g_logger.load(std::memory_order_acquire) == nullptr) {
    // The standard-output logger of early entries carries on with its
    // sampling counts.
    g_logger.store(file.empty() ? Early() : NewFileLogger(file), std::memory_order_release);
  }
  // The writer thread starts now rather than at the first entry, so a
  // process's thread count does not change when it first logs under load.
  if (file.empty()) (void)StdoutQueue();
  detail::InstallStallReporter();
  return {};
}

void Sync() {
  Current()->sink->Sync();
}

Level CurrentLevel() {
  return static_cast<Level>(g_level.load(std::memory_order_relaxed));
}

bool Enabled(Level lvl) {
  return static_cast<int>(lvl) >= g_level.load(std::memory_order_relaxed);
}

namespace detail {

std::optional<time::TimePoint> Admit(Level lvl, std::string_view msg) {
  auto now = time::Now();
  Logger* l = Current();
  if (l->sampler && !l->sampler->Admit(lvl, msg, now)) return std::nullopt;
  return now;
}

void Write(Level lvl, time::TimePoint ts, std::string_view msg, const SourceLoc& loc,
           std::string_view fields) {
  // One line buffer per thread, kept between entries: no allocation per
  // entry once it has grown. Nothing below logs, so it is never in use twice.
  // A task may suspend in Write (a full file queue), so the buffer is not
  // touched after it: the queue copies the line before it waits.
  thread_local std::string line;
  line.clear();
  EncodeEntry(line, lvl, ts, loc, msg, fields, {});
  if (line.capacity() > 64 * 1024) {
    std::string big = std::move(line);  // keep no huge buffer
    line = std::string();
    Current()->sink->Write(big);
    return;
  }
  Current()->sink->Write(line);
}

void WriteFatal(std::string_view msg, const SourceLoc& loc) {
  Logger* l = Current();
  std::string stack = l->stack ? CaptureStack() : std::string();
  std::string line;
  EncodeEntry(line, Level::Fatal, time::Now(), loc, msg, {}, stack);
  // Straight through, after what is queued: the entry must not be dropped.
  l->sink->Flush();
  l->sink->Write(line);
  l->sink->Flush();
  std::fflush(nullptr);
  // Other threads go on running: skip the destructors of process-wide
  // objects rather than tear them down under those threads.
  std::_Exit(1);
}

}  // namespace detail

void ResetForTest() {
  std::lock_guard lock(g_init_mu);
  Logger* built = g_logger.exchange(nullptr);
  Logger* early = g_early.exchange(nullptr);
  FlushAtExit(nullptr, nullptr);
  if (built != nullptr) built->sink->Sync();
  if (built != early) delete built;
  delete early;
  g_level.store(static_cast<int>(Level::Info), std::memory_order_relaxed);
}

void SetStdoutForTest(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(g_stdout_mu);
  delete g_stdout_capture;
  g_stdout_capture = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
}

}  // namespace sharesrv::log
