#include "testing/harness/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace sharesrv::testkit {
namespace {

// Whether the process has ended (a zombie that nobody reaped yet counts).
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool WaitEnded(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("sharesrv-harness-");
    ASSERT_FALSE(dir_.empty());
    sleep_ = FindProgram("sleep");
    ASSERT_FALSE(sleep_.empty());
  }
  void TearDown() override { RemoveTree(dir_); }

  std::string dir_;
  std::string sleep_;
};

TEST_F(ChildProcessTest, ChildEndsWithTheProcessThatStartedIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // Starts a child and ends without stopping it, as a crashing test
    // binary would.
    auto* child = new ChildProcess;
    pid_t pid = child->Start({sleep_, "600"}, dir_ + "/log") ? child->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t pid = -1;
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  ::waitpid(starter, nullptr, 0);
  ASSERT_GT(pid, 0);
  bool ended = WaitEnded(pid);
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended);
}

TEST_F(ChildProcessTest, ForkedCopyLeavesTheChildAlone) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({sleep_, "600"}, dir_ + "/log"));
  pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    // What a death test's child does when it exits with the object alive.
    child.Stop(std::chrono::milliseconds(200));
    ::_exit(0);
  }
  ::waitpid(copy, nullptr, 0);
  EXPECT_TRUE(child.Running());
  pid_t pid = child.pid();
  child.Stop();
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(Ended(pid));
}

}  // namespace
}  // namespace sharesrv::testkit
