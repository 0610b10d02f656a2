#pragma once
// Throw-away folders that tell whether their owner still lives. Servers'
// folders hold passwords and secrets; a supervisor killed with SIGKILL
// cannot remove them, and parallel tests and other stacks make folders
// with the same prefixes, some kept on purpose. So each folder holds a lock
// file, `.owner`, on which its owner holds an exclusive flock for as long as
// it uses the folder: the kernel drops the lock when the process ends,
// however it ends. A later start removes only folders whose lock it can
// take. A folder without the lock file (kept on purpose, made by an older
// build, or just being made) is never removed.
//
//   OwnedTempDir dir;
//   if (!dir.Make("sharesrv-redis-")) ...
//   ... dir.path() ...
//   dir.Remove();  // or dir.Keep() to leave it for good
//
//   for (auto& gone : RemoveAbandonedTempDirs("sharesrv-redis-")) ...

#include <sys/types.h>

#include <string>
#include <vector>

namespace sharesrv::testkit {

// The lock file's name inside an owned folder.
inline constexpr const char* kOwnerLockFile = ".owner";

class OwnedTempDir {
 public:
  OwnedTempDir() = default;
  OwnedTempDir(const OwnedTempDir&) = delete;
  OwnedTempDir& operator=(const OwnedTempDir&) = delete;
  // Leaves the folder as it is; the lock goes with the descriptor, so a
  // later cleanup removes it.
  ~OwnedTempDir();

  // A fresh folder under $TMPDIR (or /tmp) named `prefix` and six random
  // characters, locked by this process; its path, empty on failure (when
  // nothing is left behind but, at worst, an empty folder).
  std::string Make(const std::string& prefix);
  // Removes the folder, then drops the lock. A forked copy (a death test's
  // child) only closes its descriptor: the folder is its parent's.
  void Remove();
  // Keeps the folder for good: the lock file goes first, so no cleanup
  // takes the folder once the lock is dropped.
  void Keep();

  const std::string& path() const { return path_; }

 private:
  void Close();

  std::string path_;
  int fd_ = -1;
  pid_t owner_ = -1;
};

// Removes the folders under $TMPDIR (or /tmp) whose name starts with
// `prefix` and whose lock file is there and not held: their owner has ended
// without removing them. Only this user's real folders are looked at (no
// symbolic links). Gives the paths removed.
std::vector<std::string> RemoveAbandonedTempDirs(const std::string& prefix);

}  // namespace sharesrv::testkit
