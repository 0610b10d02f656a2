#include "testing/harness/owned_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/harness/process.h"

namespace sharesrv::testkit {
namespace {

std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

OwnedTempDir::~OwnedTempDir() {
  Close();
}

std::string OwnedTempDir::Make(const std::string& prefix) {
  if (!path_.empty()) return path_;
  std::string dir = MakeTempDir(prefix);
  if (dir.empty()) return {};
  // Close-on-exec: a server started from here must not hold its parent's
  // lock (it would outlive a killed parent for a moment and keep the folder).
  // Locked under another name, then renamed: a cleanup never finds the
  // lock file there and free.
  const std::string lock = dir + "/" + kOwnerLockFile;
  const std::string fresh = lock + ".new";
  int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), lock.c_str()) != 0) {
    if (fd >= 0) ::close(fd);
    RemoveTree(dir);
    return {};
  }
  path_ = std::move(dir);
  fd_ = fd;
  owner_ = ::getpid();
  return path_;
}

void OwnedTempDir::Remove() {
  if (!path_.empty() && owner_ == ::getpid()) RemoveTree(path_);
  Close();
}

void OwnedTempDir::Keep() {
  if (!path_.empty() && owner_ == ::getpid()) {
    ::unlink((path_ + "/" + kOwnerLockFile).c_str());
  }
  Close();
}

void OwnedTempDir::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  owner_ = -1;
}

std::vector<std::string> RemoveAbandonedTempDirs(const std::string& prefix) {
  std::vector<std::string> removed;
  if (prefix.empty()) return removed;
  const std::string base = TempBase();
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return removed;
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      candidates.push_back(base + "/" + name);
    }
  }
  ::closedir(d);
  for (const std::string& dir : candidates) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    const std::string lock = dir + "/" + kOwnerLockFile;
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // no lock file: kept on purpose, or not ours to judge
    // Held while removing, so two cleanups never work on the same folder.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      RemoveTree(dir);
      removed.push_back(dir);
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace sharesrv::testkit
