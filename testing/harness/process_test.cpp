#include "testing/harness/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

// The program a process runs, as /proc/<pid>/exe names it.
std::string Exe(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Start returns once the child runs the program, not while it is still a
// copy of the test binary on its way to exec: a stop sent in that window
// could be lost (Pause then waited in vain under a loaded TSan run).
TEST_F(ChildProcessTest, StartReturnsOnceTheChildRunsTheProgram) {
  const std::string sh = FindProgram("sh");
  ASSERT_FALSE(sh.empty());
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {sleep_, "600"}, {sh, "-c", "while :; do :; done"}}) {
    SCOPED_TRACE(argv[0]);
    for (int i = 0; i < 5; ++i) {
      ChildProcess child;
      ASSERT_TRUE(child.Start(argv, dir_ + "/log"));
      EXPECT_EQ(Exe(child.pid()), std::filesystem::canonical(argv[0]).string()) << "round " << i;
      child.Stop();
    }
  }
}

TEST_F(ChildProcessTest, StartFailsWhenTheProgramCannotRun) {
  const std::string not_executable = dir_ + "/plain-file";
  std::ofstream(not_executable) << "not a program\n";
  ChildProcess child;
  EXPECT_FALSE(child.Start({not_executable}, dir_ + "/log"));
  EXPECT_FALSE(child.Start({dir_ + "/missing"}, dir_ + "/log"));
  EXPECT_FALSE(child.Running());
}

// A signal is delivered asynchronously; Pause and Resume return only once
// the state they ask for holds, each time. A busy child (a shell loop) is
// still running on a CPU when it is signalled, so a check right after the
// bare kill() would see it running.
TEST_F(ChildProcessTest, PauseAndResumeReturnOnceTheStateHolds) {
  const std::string sh = FindProgram("sh");
  ASSERT_FALSE(sh.empty());
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"sleeping", {sleep_, "600"}},
      {"busy", {sh, "-c", "while :; do :; done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    ASSERT_TRUE(child.Start(c.argv, dir_ + "/log"));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(child.Pause());
      EXPECT_EQ(ProcessState(child.pid()), 'T') << "round " << i;
      ASSERT_TRUE(child.Resume());
      EXPECT_NE(ProcessState(child.pid()), 'T') << "round " << i;
    }
    child.Stop();
  }
}

TEST_F(ChildProcessTest, PauseAndResumeFailOnAnEndedChild) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({FindProgram("true")}, dir_ + "/log"));
  const pid_t pid = child.pid();
  ASSERT_TRUE(WaitEnded(pid));
  // Not reaped yet: the zombie never reads 'T', and the wait is bounded.
  EXPECT_FALSE(child.Pause(std::chrono::milliseconds(200)));
  EXPECT_FALSE(child.Resume(std::chrono::milliseconds(200)));
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(DescribeWaitStatus(child.wait_status()), "exit status 0");
  EXPECT_FALSE(child.Pause());
  EXPECT_EQ(ProcessState(pid), '\0');
}

TEST(DescribeWaitStatus, NamesExitCodesAndSignals) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {0, "exit status 0"},
      {3 << 8, "exit status 3"},
      {SIGKILL, "killed by signal 9 (Killed)"},
      {-1, "status unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeWaitStatus(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace sharesrv::testkit
