#pragma once
// A log file that rotates by size and keeps a few compressed old files.
//
// When a write would take the file past `max_size` bytes, the file is renamed
// to a backup beside it and a new file is started. A backup of "dir/app.log"
// is named "dir/app-2024-03-05T14-07-09.000.log" after the moment of rotation
// in UTC (milliseconds; bumped by one when two rotations share a moment), and
// becomes "dir/app-2024-03-05T14-07-09.000.log.gz" once compressed. A
// background thread owned by the writer then removes backups beyond
// `max_backups` (newest kept) or older than `max_age`, and gzips the rest.
// That clean-up also runs when the file is first opened, so work left over by
// an earlier process is finished.
//
// When a backup cannot be made (say, the directory is not writable), that is
// reported on standard error and the file grows past the limit rather than
// lose entries.
//
// The log file and backups are created with mode 0640 and missing directories
// with 0750 (both further narrowed by the umask); the file is opened at the
// first write. Safe for concurrent writers: each Write lands whole.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "libs/errors/error.h"
#include "pkg/time/clock.h"

namespace sharesrv::log {

struct RotateOptions {
  int64_t max_size = int64_t{1024} * 1024 * 1024;
  int max_backups = 3;                                       // 0 keeps every backup
  std::chrono::hours max_age = std::chrono::hours(30 * 24);  // 0 keeps backups of any age
  bool compress = true;
};

class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotateOptions opts = {});
  ~RotatingFile();  // finishes pending clean-up and closes the file

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole, rotating first when it would not fit.
  errors::Error Write(std::string_view data);

  // Waits for pending clean-up and compression, then flushes the file to disk.
  errors::Error Sync();

  // Flushes the file to disk without waiting for clean-up (which the next
  // process finishes if this one ends first).
  errors::Error Flush();

  const std::string& path() const { return path_; }

 private:
  // Opens the file, first moving it to a backup when `incoming` more bytes
  // would take it past the limit.
  errors::Error OpenLocked(int64_t incoming);
  std::string BackupStamp(time::TimePoint now);
  void RequestCleanUp(time::TimePoint now);
  void CleanUpLoop();
  void CleanUp(time::TimePoint now);

  const std::string path_;
  const RotateOptions opts_;
  std::string dir_, base_, ext_;  // "dir/base.ext"

  std::mutex mu_;  // the file and its size
  int fd_ = -1;
  int64_t size_ = 0;
  std::string last_stamp_;

  std::mutex clean_mu_;  // the clean-up thread's state; taken after mu_
  std::condition_variable clean_cv_;
  std::thread cleaner_;
  bool clean_pending_ = false;
  bool clean_running_ = false;
  bool stopping_ = false;
  time::TimePoint clean_now_;
};

}  // namespace sharesrv::log
