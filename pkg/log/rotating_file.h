#pragma once
// A buffered log file that rotates by size and keeps a few compressed old
// files.
//
// Writes land in a buffer that goes to the file when it fills, at Flush and
// Sync, at destruction, and otherwise within `flush_interval` (a background
// thread owned by the writer). Each Write lands whole and the writes of
// concurrent callers never interleave. The buffer has a fixed size (a longer
// write goes straight to the file), so a fatal-signal handler can write out
// what it holds with WriteOutAtCrash, and StopBuffering sends every later
// write straight through for a process that is ending.
//
// When a write would take the file past `max_size` bytes, the file is renamed
// to a backup beside it and a new file is started. A backup of "dir/app.log"
// is named "dir/app-2024-03-05T14-07-09.000.log" after the moment of rotation
// in UTC (milliseconds). Stamps only grow: a rotation is stamped
// max(now, previous stamp + 1 ms), the previous stamp being the newest backup
// in the directory at the first rotation; a stamp counts as used only once
// its rename succeeded. A backup becomes ".log.gz" once compressed. A
// background thread owned by the writer then removes backups beyond
// `max_backups` (newest kept) or older than `max_age`, and gzips the rest.
// That clean-up also runs when the file is first opened, so work left over by
// an earlier process is finished.
//
// When a backup cannot be made (say, the directory is not writable), that is
// reported once on standard error, the file grows past the limit rather than
// lose entries, and no rotation is tried again for `retry_interval` (or until
// the clock reads earlier than the failure).
//
// The log file and backups are created with mode 0640 and missing directories
// with 0750 (both further narrowed by the umask); the file is opened at the
// first write.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/time/clock.h"

namespace sharesrv::log {

struct RotateOptions {
  // Default: 1024 MB.
  int64_t max_size = int64_t{1024} * 1024 * 1024;
  // Default: 3; 0 keeps every backup.
  int max_backups = 3;
  // Default: 30 days; 0 keeps backups of any age.
  std::chrono::hours max_age = std::chrono::hours(30 * 24);
  // Default: true.
  bool compress = true;
  // Bytes held before they go to the file. Default: 64 KiB; 0 writes through.
  // The buffer takes 1 KiB more, for the entry that fills it; a longer entry
  // goes straight to the file after what is held.
  size_t buffer_size = 64 * 1024;
  // The longest a written entry waits in the buffer. Default: 200 ms.
  std::chrono::milliseconds flush_interval = std::chrono::milliseconds(200);
  // The wait after a failed rotation before the next try. Default: 1 minute.
  std::chrono::milliseconds retry_interval = std::chrono::minutes(1);
};

class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotateOptions opts = {});
  ~RotatingFile();  // flushes, finishes pending clean-up and closes the file

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole, rotating first when it would not fit. Safe for
  // concurrent callers.
  errors::Error Write(std::string_view data);

  // Waits for pending clean-up and compression, then flushes the file to disk.
  errors::Error Sync();

  // Writes out the buffer and flushes the file to disk without waiting for
  // clean-up (which the next process finishes if this one ends first).
  errors::Error Flush();

  // Writes out the buffer, and every later Write straight to the file: for
  // a process that is ending while other threads may still log.
  void StopBuffering();

  // Writes the whole entries the buffer holds to the file, taking no lock:
  // async-signal-safe, for a fatal-signal handler on any thread, including
  // one interrupted inside Write. A flush in progress on another thread is
  // waited for up to about 200 ms (then the buffer is written regardless:
  // an entry may appear twice, none is lost). Afterwards the buffer is never
  // written again; later Writes that need it are dropped.
  void WriteOutAtCrash() noexcept;

  // The open file's descriptor as the crash path uses it, -1 before the
  // first write. Async-signal-safe.
  int CrashFd() const noexcept { return crash_fd_.load(std::memory_order_acquire); }

  const std::string& path() const { return path_; }

 private:
  using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

  // Opens the file, first moving it to a backup when `incoming` more bytes
  // would take it past the limit.
  errors::Error OpenLocked(int64_t incoming, time::TimePoint now);
  // Whether a rotation may be tried now (none failed lately).
  bool RotationDueLocked(time::TimePoint now) const;
  // Moves the file to a backup; false (reported) when it could not.
  bool RenameToBackupLocked(time::TimePoint now);
  // Writes the buffer to the file; on failure the buffered entries are lost
  // (and the error returned), so a broken disk cannot grow the buffer.
  errors::Error FlushBufferLocked();
  void FlushLoop();
  void RequestCleanUp(time::TimePoint now);
  void CleanUpLoop();
  void CleanUp(time::TimePoint now);

  struct Backup {
    bool plain = false, gz = false;
  };
  // The backups in the directory by stamp, oldest first; stale temporary
  // files of an unfinished compression go to `stale` when given.
  std::optional<std::map<std::string, Backup>> ListBackups(std::vector<std::string>* stale);

  const std::string path_;
  const RotateOptions opts_;
  std::string dir_, base_, ext_;  // "dir/base.ext"

  std::mutex mu_;  // the file, its buffer, size and rotation state
  int fd_ = -1;
  // The buffer: `cap_` bytes, of which `used_` hold whole entries. Both it
  // and `used_` change only under mu_ and while `draining_` is clear; the
  // crash path reads them, and the descriptor from `crash_fd_`, without mu_.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  std::atomic<size_t> used_{0};
  std::atomic<int> crash_fd_{-1};  // fd_ as the crash path may use it
  // Set while the buffer is being written out; the crash path sets it for good.
  std::atomic<bool> draining_{false};
  bool write_through_ = false;             // guarded by mu_
  int64_t size_ = 0;                       // in the file and the buffer
  std::optional<Millis> last_stamp_;       // newest backup stamp
  std::optional<time::TimePoint> failed_;  // last failed rotation
  bool opened_ = false;                    // the file was opened once

  std::mutex flush_mu_;  // the flush thread's state; taken before mu_
  std::condition_variable flush_cv_;
  std::thread flusher_;
  bool flush_stopping_ = false;

  std::mutex clean_mu_;  // the clean-up thread's state; taken after mu_
  std::condition_variable clean_cv_;
  std::thread cleaner_;
  bool clean_pending_ = false;
  bool clean_running_ = false;
  bool stopping_ = false;
  time::TimePoint clean_now_;
};

}  // namespace sharesrv::log
