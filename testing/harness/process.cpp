#include "testing/harness/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sharesrv::testkit {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {};
  return buf.data();
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

// In the child between fork and exec (async-signal-safe calls only): a
// server starts with every signal deliverable and handled by default, not
// with what its parent blocked or ignored (a supervisor blocks SIGINT and
// SIGTERM to take them in a loop; a server inheriting that mask would
// never see its SIGTERM). Handlers the parent installed are reset by exec
// anyway; ignored signals and the mask are not.
void ResetSignals() {
  // Straight to the kernel: the C library refuses the signals it keeps for
  // itself, and a sanitizer's interceptors keep their own table instead of
  // telling the kernel, so either would leave an ignored signal ignored
  // across the exec. The kernel's record: handler, flags, restorer, mask.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

}  // namespace

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_file) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Closed by a successful exec; carries errno when the exec fails.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return false;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return false;
  }
  if (pid == 0) {
    ResetSignals();
    // Dies with the test binary, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Own process group, so a stop reaches helpers the server forks.
    ::setpgid(0, 0);
    int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execv(args[0], args.data());
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  // Returns only once the child runs the program. Until its exec the child
  // is a copy of this process (under TSan a slow one), and a stop signal
  // that lands before or during the exec can be lost: Pause() would then
  // wait for a stop that never comes.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (n > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return false;
  }
  pid_ = pid;
  owner_ = parent;
  status_ = -1;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || owner_ != ::getpid()) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    status_ = status;
    return false;
  }
  return true;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (owner_ != ::getpid()) {
    pid_ = -1;  // a forked copy: the server is its parent's
    return;
  }
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool ChildProcess::Signal(int sig) {
  if (pid_ <= 0 || owner_ != ::getpid()) return false;
  return ::kill(pid_, sig) == 0;
}

namespace {

// Reads the state field of a /proc/.../stat file; '\0' when unreadable.
char StatState(const std::string& path) {
  std::ifstream stat(path);
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  // "pid (comm) S ...": the name may hold blanks and parentheses.
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return '\0';
  return line[paren + 2];
}

// Whether every thread of `pid` is in a state `want` accepts; false when
// the process is gone or has ended. A stop signal stops a process's threads
// one by one, so a many-threaded server is stopped only when all are.
template <typename Want>
bool AllThreads(pid_t pid, Want want) {
  const char main_state = ProcessState(pid);
  if (main_state == '\0' || main_state == 'Z' || main_state == 'X') return false;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    const char state = StatState(e.path().string() + "/stat");
    if (state == '\0') continue;  // a thread that just ended
    if (!want(state)) return false;
    any = true;
  }
  return any && !ec;
}

template <typename Want>
bool WaitThreads(pid_t pid, std::chrono::milliseconds limit, Want want) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (AllThreads(pid, want)) return true;
    const char state = ProcessState(pid);
    if (state == '\0' || state == 'Z' || state == 'X') return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool ChildProcess::Pause(std::chrono::milliseconds limit) {
  if (!Signal(SIGSTOP)) return false;
  return WaitThreads(pid_, limit, [](char s) { return s == 'T'; });
}

bool ChildProcess::Resume(std::chrono::milliseconds limit) {
  if (!Signal(SIGCONT)) return false;
  return WaitThreads(pid_, limit, [](char s) { return s != 'T'; });
}

char ProcessState(pid_t pid) {
  return StatState("/proc/" + std::to_string(pid) + "/stat");
}

std::string DescribeWaitStatus(int status) {
  if (status < 0) return "status unknown";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace sharesrv::testkit
