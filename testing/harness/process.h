#pragma once
// Building blocks for tests that run real servers on loopback: a free port,
// a throw-away folder and a child process that is stopped when it goes away.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sharesrv::testkit {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh folder under $TMPDIR (or /tmp) whose name starts with `prefix`.
std::string MakeTempDir(const std::string& prefix);

// Removes a folder and everything below it; errors are ignored.
void RemoveTree(const std::string& dir);

// Whether something accepts TCP connections on 127.0.0.1:port within `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Finds an executable on PATH or in the usual sbin folders; empty when absent.
std::string FindProgram(const std::string& name);

// A child process; its standard output and error go to `log_file`. The
// destructor stops it (SIGTERM, then SIGKILL after a grace period). The
// child is killed when the thread that started it ends, so a test binary
// that crashes does not leave it running: start long-lived servers from the
// main thread. Only the process that started it stops it; a forked copy of
// this object (a death test's child) leaves it alone.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts argv[0] (a path) with the arguments and returns once the child
  // runs it (its exec done), so a signal sent after Start reaches the
  // program and not the forked copy of this process; false when it cannot
  // start (the exec failed).
  bool Start(const std::vector<std::string>& argv, const std::string& log_file);
  // Whether it is still running.
  bool Running();
  // A paused child is resumed first, so the stop always lands.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Sends `sig` to the child; false when it is not running.
  bool Signal(int sig);
  // SIGSTOP, returning once the child is stopped (every thread of it reads
  // 'T' in /proc): a signal is delivered asynchronously, and a server that
  // was signalled may still answer for a moment. False when it is not running or not stopped within
  // `limit`.
  bool Pause(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGCONT, returning once the child runs again (bounded likewise).
  bool Resume(std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  // The wait status (as waitpid gives it) once Running() has seen the child
  // end; -1 before.
  int wait_status() const { return status_; }

 private:
  pid_t pid_ = -1;
  pid_t owner_ = -1;
  int status_ = -1;
};

// The scheduler state of a process as /proc/<pid>/stat gives it ('R', 'S',
// 'T' for stopped, 'Z', ...); '\0' when there is no such process.
char ProcessState(pid_t pid);

// "exit status N" or "killed by signal N (name)" for a wait status.
std::string DescribeWaitStatus(int status);

// Reads a whole file (for showing a server's log when it fails to start).
std::string ReadFile(const std::string& path);

}  // namespace sharesrv::testkit
