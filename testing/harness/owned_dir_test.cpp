#include "testing/harness/owned_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/harness/process.h"

namespace sharesrv::testkit {
namespace {

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Runs the cleanup in a private temporary folder, so parallel tests and
// stacks are out of reach.
class OwnedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = MakeTempDir("sharesrv-owned-test-");
    ASSERT_FALSE(base_.empty());
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", base_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    RemoveTree(base_);
  }

  // A folder made by another process that then ends as `end` says: "kill"
  // (SIGKILL, nothing cleaned up) or "hold" (stays alive until the pipe's
  // write end is closed). Gives the folder's path.
  std::string MadeByChild(bool kill, int* release_fd, pid_t* pid) {
    int path_pipe[2], hold_pipe[2];
    if (::pipe(path_pipe) != 0 || ::pipe(hold_pipe) != 0) return {};
    pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
      ::close(path_pipe[0]);
      ::close(hold_pipe[1]);
      auto* dir = new OwnedTempDir;  // never destroyed: the process is killed
      std::string path = dir->Make("sharesrv-owned-");
      if (!path.empty()) std::ofstream(path + "/secret") << "password";
      (void)!::write(path_pipe[1], path.data(), path.size());
      ::close(path_pipe[1]);
      if (kill) ::raise(SIGKILL);
      char c;
      (void)!::read(hold_pipe[0], &c, 1);
      ::_exit(0);
    }
    ::close(path_pipe[1]);
    ::close(hold_pipe[0]);
    std::string path;
    char buf[512];
    for (ssize_t n; (n = ::read(path_pipe[0], buf, sizeof buf)) > 0;) path.append(buf, n);
    ::close(path_pipe[0]);
    if (kill) {
      ::close(hold_pipe[1]);
      ::waitpid(child, nullptr, 0);
    } else {
      *release_fd = hold_pipe[1];
      *pid = child;
    }
    return path;
  }

  std::string base_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(OwnedDirTest, RemovesOnlyFoldersWhoseOwnerIsGone) {
  const std::string killed = MadeByChild(true, nullptr, nullptr);
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(Exists(killed + "/secret"));

  int release = -1;
  pid_t holder = -1;
  const std::string held_elsewhere = MadeByChild(false, &release, &holder);
  ASSERT_FALSE(held_elsewhere.empty());

  OwnedTempDir mine;
  ASSERT_FALSE(mine.Make("sharesrv-owned-").empty());

  OwnedTempDir kept;
  const std::string kept_path = kept.Make("sharesrv-owned-");
  ASSERT_FALSE(kept_path.empty());
  kept.Keep();

  const std::string plain = MakeTempDir("sharesrv-owned-");  // no lock file
  const std::string other = MakeTempDir("sharesrv-other-");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(other.empty());

  // The folder of the killed owner only; the others stay.
  const auto removed = RemoveAbandonedTempDirs("sharesrv-owned-");
  EXPECT_EQ(removed, std::vector<std::string>{killed});
  EXPECT_FALSE(Exists(killed));
  EXPECT_TRUE(Exists(held_elsewhere));
  EXPECT_TRUE(Exists(mine.path()));
  EXPECT_TRUE(Exists(kept_path));
  EXPECT_TRUE(Exists(plain));
  EXPECT_TRUE(Exists(other));

  // Once the other owner ends, its folder goes with the next cleanup.
  ::close(release);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(RemoveAbandonedTempDirs("sharesrv-owned-"), std::vector<std::string>{held_elsewhere});
  EXPECT_TRUE(Exists(mine.path()));

  const std::string mine_path = mine.path();
  mine.Remove();
  EXPECT_FALSE(Exists(mine_path));
}

// A forked copy (a death test's child) leaves the folder to its parent.
TEST_F(OwnedDirTest, ForkedCopyNeitherRemovesNorReleases) {
  OwnedTempDir dir;
  const std::string path = dir.Make("sharesrv-owned-");
  ASSERT_FALSE(path.empty());
  pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    dir.Remove();
    ::_exit(0);
  }
  ::waitpid(copy, nullptr, 0);
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(RemoveAbandonedTempDirs("sharesrv-owned-").empty());
  dir.Remove();
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace sharesrv::testkit
