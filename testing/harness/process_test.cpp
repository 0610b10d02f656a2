#include "testing/harness/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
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

// The "SigBlk:" and "SigIgn:" lines of /proc/<pid>/status.
struct SignalMasks {
  std::string blocked, ignored;
};

SignalMasks MasksOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  SignalMasks m;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) m.blocked = line.substr(line.find_first_not_of(" \t", 7));
    if (line.rfind("SigIgn:", 0) == 0) m.ignored = line.substr(line.find_first_not_of(" \t", 7));
  }
  return m;
}

// Whether the process runs `name` (exec has happened), within a few seconds.
bool WaitExec(pid_t pid, const std::string& name) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// A supervisor blocks the stop signals to take them in a loop and may ignore
// others; its servers must not inherit either, or a SIGTERM stays pending
// until the grace period ends in SIGKILL.
TEST_F(ChildProcessTest, ChildStartsWithDefaultSignalMaskAndDispositions) {
  struct sigaction ignore {
  }, old_hup{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  SignalMasks masks;
  bool started = false, execd = false, ended = false;
  int status = -1;
  // On a thread of its own, so the mask stays off the test's thread; the
  // child dies with the thread that started it.
  std::thread([&] {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1}) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    ChildProcess child;
    started = child.Start({sleep_, "600"}, dir_ + "/log");
    if (!started) return;
    execd = WaitExec(child.pid(), "sleep");
    masks = MasksOf(child.pid());
    child.Signal(SIGTERM);
    for (int i = 0; i < 500 && child.Running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended = !child.Running();
    status = child.wait_status();
    child.Stop();
  }).join();
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(execd);
  EXPECT_EQ(masks.blocked, "0000000000000000");
  EXPECT_EQ(masks.ignored, "0000000000000000");
  EXPECT_TRUE(ended) << "SIGTERM did not end the child";
  EXPECT_EQ(DescribeWaitStatus(status), "killed by signal 15 (Terminated)");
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
