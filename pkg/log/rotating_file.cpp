/*
 * Appends log entries to one file, through an optional memory buffer, and renames the file to a
 * time-stamped backup when the next entry would take it past the size limit. Write does this under
 * mu_: it opens or rotates first, then buffers the entry or writes it out. A flusher thread
 * empties the buffer at intervals, and a cleaner thread prunes and compresses backups away from
 * the callers. Opening a file asks for clean-up with mu_ held, so mu_ comes before clean_mu_. The
 * crash path takes no lock and relies on the atomics draining_, crash_fd_ and used_.
 */
#include "pkg/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "pkg/log/failure.h"
#include "pkg/log/verbs.h"
#include "pkg/task/outside.h"

namespace sharesrv::log {
namespace {

constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
// A pattern as well as a length: '0' stands for any digit, other characters for themselves.
// ParseStamp's offsets follow the same positions.
constexpr std::string_view kStampLayout = "0000-00-00T00-00-00.000";
// Room past buffer_size, so the entry that fills the buffer still goes in
// before it is written out; a longer one is written straight through.
constexpr size_t kBufferSlack = 1024;

errors::Error SysError(std::string_view op, const std::string& path, int err) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Creates `dir` and any missing parent.
errors::Error MakeDirs(const std::string& dir) {
  // Starts at 1 so that a leading slash never yields an empty name: "/var/log" makes "/var", then
  // "/var/log".
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return SysError("mkdir", part, errno);
    }
  }
  return {};
}

bool Exists(const std::string& path) {
  // lstat, not stat, so a dangling symbolic link still counts as a taken name.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "2024-03-05T14-07-09.000" in UTC: fixed width, so text order is time order.
std::string Stamp(time::TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  std::time_t secs = time::UnixSeconds(ms);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  auto millis = (ms - std::chrono::floor<std::chrono::seconds>(ms)).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

bool IsStamp(std::string_view s) {
  if (s.size() != kStampLayout.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampLayout[i] == '0' ? !digit : s[i] != kStampLayout[i]) return false;
  }
  return true;
}

// The instant of a stamp that IsStamp accepted.
std::chrono::sys_time<std::chrono::milliseconds> ParseStamp(std::string_view s) {
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // Undoes Stamp: the year counts from 1900 and the month from 0, so "2024-03" gives 124 and 2.
  // timegm reads the fields as UTC, as gmtime_r wrote them.
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::seconds(::timegm(&tm)) +
                                                          std::chrono::milliseconds(num(20, 3)));
}

// Renames without replacing an existing `to` (EEXIST instead), where the
// file system can; elsewhere checks first.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the file system or the kernel lacks the flag; other errors are real and go
  // to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (Exists(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Adds to `written` whatever got out, even when it then fails, so callers can tell the loss: 100
// bytes with 60 written before the error are 40 lost.
errors::Error WriteAll(int fd, std::string_view data, int64_t& written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::New(std::strerror(errno));
    }
    written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Gzips `src` into `dst` through a temporary file, then removes `src`. The
// rename makes a finished .gz appear whole, so a .gz beside its source
// always means only the removal was missed.
errors::Error Compress(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysError("open", src, errno);
  struct stat st;
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : kFileMode;
  std::string tmp = dst + ".tmp";
  // O_TRUNC lets a temporary file left by an interrupted run be reused.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return SysError("create", tmp, err);
  }
  // From here gz owns `out`, and gzclose closes it; only when gzdopen fails is it closed by hand.
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return errors::Errorf("compress {}: out of memory", src);
  }
  errors::Error err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      int zerr = 0;
      err = errors::Errorf("compress {}: {}", src, ::gzerror(gz, &zerr));
      break;
    }
  }
  ::close(in);
  // gzclose writes the last compressed data, so its failure must prevent the rename. It also runs
  // after an earlier error, to free gz, but that first error is the one kept.
  if (::gzclose(gz) != Z_OK && !err) err = errors::Errorf("compress {}: close failed", src);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = SysError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // If this fails, both files stay, and the next CleanUp removes the plain one.
  if (::unlink(src.c_str()) != 0) return SysError("remove", src, errno);
  return {};
}

}  // namespace

// Splits the path for naming backups: "/var/log/app.log" gives "/var/log", "app" and ".log". A
// name whose only dot comes first, such as ".log", has no extension. The file itself is opened by
// the first Write.
RotatingFile::RotatingFile(std::string path, RotateOptions opts)
    : path_(std::move(path)), opts_(opts) {
  auto slash = path_.rfind('/');
  std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  base_ = name.substr(0, dot);
  ext_ = name.substr(dot);
  if (opts_.buffer_size > 0) {
    cap_ = opts_.buffer_size + kBufferSlack;
    buf_ = std::make_unique<char[]>(cap_);
    flusher_ = std::thread([this] { FlushLoop(); });
  }
}

RotatingFile::~RotatingFile() {
  if (flusher_.joinable()) {
    {
      // Set under the flusher's mutex, so it cannot fall between the flusher's check and its sleep
      // and be missed.
      std::lock_guard lock(flush_mu_);
      flush_stopping_ = true;
    }
    flush_cv_.notify_all();
    flusher_.join();
  }
  {
    std::lock_guard lock(mu_);
    if (auto err = FlushBufferLocked()) ReportFailure(err.Text());
  }
  {
    std::lock_guard lock(clean_mu_);
    stopping_ = true;
  }
  clean_cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
  // Withdrawn before the close, so the crash path cannot pick up a descriptor number that may
  // since belong to another file.
  crash_fd_.store(-1, std::memory_order_release);
  if (fd_ >= 0) ::close(fd_);
}

// Returns an error when the file cannot be opened or a write fails. An entry is never split
// between two files: rotation is decided before any of it is stored.
errors::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto incoming = static_cast<int64_t>(data.size());
  if (fd_ < 0) {
    if (auto err = OpenLocked(incoming, time::Now())) return err;
  } else if (size_ > 0 && size_ + incoming > opts_.max_size) {
    // size_ includes buffered bytes: with a limit of 100, 90 in the file and 20 incoming lead
    // here. An empty file is never rotated, so an entry above the limit still gets written.
    auto now = time::Now();
    if (RotationDueLocked(now)) {
      // What is buffered belongs to the file being rotated.
      if (auto err = FlushBufferLocked()) ReportFailure(err.Text());
      crash_fd_.store(-1, std::memory_order_release);
      ::close(fd_);
      fd_ = -1;
      // OpenLocked does the renaming. It judges by the size on disk, which is why the buffer had
      // to be flushed first.
      if (auto err = OpenLocked(incoming, now)) return err;
    }
  }
  size_t used = used_.load(std::memory_order_relaxed);
  if (used + data.size() > cap_ || write_through_) {
    // No room: what is buffered goes first, then this entry after it.
    errors::Error err = FlushBufferLocked();
    used = used_.load(std::memory_order_relaxed);
    if (used != 0) return err;  // written out at a crash: the buffer is gone
    // The buffer is empty now. An entry that fits in it falls through to the copy below, and a
    // failed flush is then only reported, as it concerns earlier entries.
    if (write_through_ || data.size() > cap_) {
      int64_t written = 0;
      if (auto werr = WriteAll(fd_, data, written)) {
        return errors::Wrapf(werr, "write {} ({} bytes lost)", path_, incoming - written);
      }
      size_ += written;
      return err;
    }
    if (err) ReportFailure(err.Text());
  }
  std::memcpy(buf_.get() + used, data.data(), data.size());
  // Published after the bytes: the crash path writes only whole entries.
  used_.store(used + data.size(), std::memory_order_release);
  // Counted when buffered, so FlushBufferLocked leaves size_ alone.
  size_ += incoming;
  // With buffer_size 4096 the buffer holds 5120: at 4000 used, an entry of 200 goes in and
  // triggers this flush, while one of 1200 has the buffer flushed first and then waits in it.
  if (used + data.size() >= opts_.buffer_size) return FlushBufferLocked();
  return {};
}

// Later entries go to the file within Write. The flusher thread keeps running but finds nothing to
// do.
void RotatingFile::StopBuffering() {
  std::lock_guard lock(mu_);
  write_through_ = true;
  if (auto err = FlushBufferLocked()) ReportFailure(err.Text());
}

void RotatingFile::WriteOutAtCrash() noexcept {
  // A flush on another thread ends within a write call; this thread may be
  // the one interrupted inside it, so the wait is bounded.
  for (int i = 0; i < 200 && draining_.exchange(true, std::memory_order_acquire); ++i) {
    struct timespec ms = {0, 1000 * 1000};
    ::nanosleep(&ms, nullptr);
  }
  // Set even when the wait ran out, and never cleared: a later flush that finds bytes in the
  // buffer returns an error instead of writing them again.
  draining_.store(true, std::memory_order_seq_cst);
  int fd = crash_fd_.load(std::memory_order_acquire);
  size_t used = used_.load(std::memory_order_acquire);
  const char* p = buf_.get();
  while (fd >= 0 && used > 0) {
    ssize_t n = ::write(fd, p, used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    used -= static_cast<size_t>(n);
  }
}

// Waits until no clean-up is pending or running, which can take as long as compressing a backup,
// then flushes. clean_mu_ is released before Flush takes mu_, since OpenLocked takes them in the
// opposite order.
errors::Error RotatingFile::Sync() {
  {
    std::unique_lock lock(clean_mu_);
    clean_cv_.wait(lock, [&] { return !clean_pending_ && !clean_running_; });
  }
  return Flush();
}

errors::Error RotatingFile::Flush() {
  std::lock_guard lock(mu_);
  errors::Error err = FlushBufferLocked();
  // Syncs even after a failed flush, for what did reach the file; the first error is the one
  // returned.
  if (fd_ >= 0 && ::fsync(fd_) != 0 && !err) err = SysError("sync", path_, errno);
  return err;
}

// Caller holds mu_. draining_ keeps this and the crash path from writing the same buffer at once.
errors::Error RotatingFile::FlushBufferLocked() {
  size_t used = used_.load(std::memory_order_relaxed);
  if (used == 0) return {};
  if (draining_.exchange(true, std::memory_order_acquire)) {
    // Only the crash path holds it outside mu_: the process is ending.
    return errors::Errorf("write {}: the buffer is being written out at a crash", path_);
  }
  errors::Error err;
  if (fd_ >= 0) {
    int64_t written = 0;
    err = WriteAll(fd_, std::string_view(buf_.get(), used), written);
    if (err) {
      err = errors::Wrapf(err, "write {} ({} bytes lost)", path_,
                          static_cast<int64_t>(used) - written);
    }
  }
  // On failure the buffered entries are dropped, so a broken disk cannot
  // hold the buffer full.
  used_.store(0, std::memory_order_relaxed);
  // Released after used_ is cleared, so a crash path that takes it next sees an empty buffer and
  // repeats nothing.
  draining_.store(false, std::memory_order_release);
  return err;
}

void RotatingFile::FlushLoop() {
  task::OutsideThread outside("log flusher");
  std::unique_lock lock(flush_mu_);
  while (!flush_stopping_) {
    flush_cv_.wait_for(lock, opts_.flush_interval, [&] { return flush_stopping_; });
    // flush_mu_ is not held during the write, so the destructor can ask for the stop while the
    // disk is slow. After that request the loop flushes at most once more.
    lock.unlock();
    {
      std::lock_guard file_lock(mu_);
      if (auto err = FlushBufferLocked()) ReportFailure(err.Text());
    }
    lock.lock();
  }
}

// Caller holds mu_ and has no file open. Serves the first Write and rotation alike, so an
// oversized file left by an earlier run is rotated too.
errors::Error RotatingFile::OpenLocked(int64_t incoming, time::TimePoint now) {
  if (auto err = MakeDirs(dir_)) return err;
  bool first = !opened_;
  struct stat st;
  bool rotated = false;
  if (::stat(path_.c_str(), &st) == 0 && st.st_size > 0 && st.st_size + incoming > opts_.max_size &&
      RotationDueLocked(now)) {
    // Entries matter more than the size limit: without a backup the file
    // grows on.
    rotated = RenameToBackupLocked(now);
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) return SysError("open", path_, errno);
  fd_ = fd;
  crash_fd_.store(fd, std::memory_order_release);
  // Appending goes on in an existing file, so its bytes count towards the limit.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // Drop and compress backups; at the first open this also finishes what an
  // earlier process left.
  if (first || rotated) RequestCleanUp(now);
  // Set only after a successful open, so a failed first attempt leaves the initial clean-up still
  // due.
  opened_ = true;
  return {};
}

// After a failed rotation, waits retry_interval before the next try. A clock set back to before
// the failure also makes it due, or the pause could last until the clock caught up.
bool RotatingFile::RotationDueLocked(time::TimePoint now) const {
  return !failed_ || now >= *failed_ + opts_.retry_interval || now < *failed_;
}

// True only when a backup was made. On false, OpenLocked opens path_ again and appends to whatever
// is there.
bool RotatingFile::RenameToBackupLocked(time::TimePoint now) {
  if (!last_stamp_) {
    // Continue after the newest backup there is, whatever the clock says.
    auto backups = ListBackups(nullptr);
    if (backups && !backups->empty()) last_stamp_ = ParseStamp(backups->rbegin()->first);
  }
  auto stamp = std::chrono::floor<std::chrono::milliseconds>(now);
  // Stamps must strictly increase: a second rotation in the same millisecond, or after the clock
  // went back, takes the last stamp plus 1 ms.
  if (last_stamp_ && stamp <= *last_stamp_) stamp = *last_stamp_ + std::chrono::milliseconds(1);
  // A name can be taken only by a writer outside this process: a few tries.
  constexpr int kTries = 4;
  int err = EEXIST;
  for (int i = 0; i < kTries; ++i, stamp += std::chrono::milliseconds(1)) {
    std::string backup = dir_ + "/" + base_ + "-" + Stamp(stamp) + ext_;
    // The plain name may be free while its compressed form exists. Taking it would make CleanUp
    // see the new backup as an already compressed source and delete it.
    if (Exists(backup + ".gz")) {
      last_stamp_ = stamp;
      continue;
    }
    if (RenameNoReplace(path_, backup) == 0) {
      last_stamp_ = stamp;
      failed_.reset();
      return true;
    }
    err = errno;
    if (err == ENOENT) {  // the file went away: a new one starts anyway
      failed_.reset();
      return false;
    }
    // Other errors do not depend on the chosen name, so another stamp would not help.
    if (err != EEXIST) break;
    last_stamp_ = stamp;
  }
  failed_ = now;
  ReportFailure(fmt::format("rotate {}: {}; next try in {}", path_, std::strerror(err),
                            V(opts_.retry_interval)));
  return false;
}

// Requests made while a clean-up runs merge into one further run, with the latest time. The
// cleaner thread starts at the first request.
void RotatingFile::RequestCleanUp(time::TimePoint now) {
  std::lock_guard lock(clean_mu_);
  clean_pending_ = true;
  clean_now_ = now;
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { CleanUpLoop(); });
  clean_cv_.notify_all();
}

void RotatingFile::CleanUpLoop() {
  task::OutsideThread outside("log cleaner");
  std::unique_lock lock(clean_mu_);
  for (;;) {
    clean_cv_.wait(lock, [&] { return clean_pending_ || stopping_; });
    if (!clean_pending_) return;  // stopping, and nothing left to do
    // Cleared before the run, so a request that arrives meanwhile causes another run.
    // clean_running_ keeps Sync waiting in between.
    clean_pending_ = false;
    clean_running_ = true;
    auto now = clean_now_;
    // Released during the work, so a Write that rotates is not held up by compression.
    lock.unlock();
    CleanUp(now);
    lock.lock();
    clean_running_ = false;
    clean_cv_.notify_all();
  }
}

// Maps each stamp to the forms found, oldest first. An unreadable directory gives nullopt, which
// callers tell apart from having no backups.
std::optional<std::map<std::string, RotatingFile::Backup>> RotatingFile::ListBackups(
    std::vector<std::string>* stale) {
  std::map<std::string, Backup> backups;
  std::string prefix = base_ + "-";
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    ReportFailure(SysError("list", dir_, errno).Text());
    return std::nullopt;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    // "app-2024-03-05T14-07-09.000.log.gz" splits into the stamp and the tail ".log.gz". A name
    // too short for a stamp gives a shorter piece, which IsStamp rejects.
    std::string_view stamp = name.substr(prefix.size(), kStampLayout.size());
    if (!IsStamp(stamp)) continue;
    std::string_view tail = name.substr(prefix.size() + stamp.size());
    if (tail == ext_) {
      backups[std::string(stamp)].plain = true;
    } else if (tail == ext_ + ".gz") {
      backups[std::string(stamp)].gz = true;
    } else if (tail == ext_ + ".gz.tmp" && stale != nullptr) {
      stale->emplace_back(name);  // a compression that never finished
    }
  }
  ::closedir(d);
  return backups;
}

void RotatingFile::CleanUp(time::TimePoint now) {
  std::vector<std::string> stale;
  auto listed = ListBackups(&stale);
  if (!listed) return;
  const auto& backups = *listed;
  std::string prefix = base_ + "-";
  auto path_of = [&](const std::string& stamp) { return dir_ + "/" + prefix + stamp + ext_; };
  auto remove = [&](const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      ReportFailure(SysError("remove", path, errno).Text());
    }
  };
  for (const auto& name : stale) remove(dir_ + "/" + name);

  // Compared as text, which works because stamps have a fixed width. Without an age limit the
  // string is empty, and no stamp sorts before it.
  std::string cutoff = opts_.max_age.count() > 0 ? Stamp(now - opts_.max_age) : std::string();
  int kept = 0;
  // Newest first, so the count limit spares the latest: with max_backups 3 and five stamps, the
  // two oldest go. A stamp present in both forms counts once.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    const auto& [stamp, b] = *it;
    std::string path = path_of(stamp);
    bool too_many = opts_.max_backups > 0 && kept >= opts_.max_backups;
    if (too_many || stamp < cutoff) {
      if (b.plain) remove(path);
      if (b.gz) remove(path + ".gz");
      continue;
    }
    ++kept;
    if (!b.plain) continue;
    // Compress renames only finished output into place, so the .gz is complete and the plain file
    // can go.
    if (b.gz) {
      remove(path);
    } else if (opts_.compress) {
      if (auto err = Compress(path, path + ".gz")) ReportFailure(err.Text());
    }
  }
}

}  // namespace sharesrv::log
