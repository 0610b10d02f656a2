#include "pkg/task/fd_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "pkg/task/sync.h"

namespace sharesrv::task {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// Each row runs once on a task and once on a plain thread: both must give
// the same answers.
struct Case {
  const char* name;
  int events;
  bool write_first;
  int want;
};

TEST(FdWaitTest, ReadinessAndDeadlinesOnTasksAndThreads) {
  const Case cases[] = {
      {"nothing to read times out", kReadable, false, 0},
      {"bytes waiting are readable", kReadable, true, kReadable},
      {"an empty socket is writable", kWritable, false, kWritable},
      {"either: only writable", kReadable | kWritable, false, kWritable},
  };
  Runtime rt({.threads = 1});
  for (const auto& c : cases) {
    for (bool on_task : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (on_task ? " (task)" : " (thread)"));
      SocketPair sp;
      if (c.write_first) ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
      int got = -1;
      auto wait = [&] { got = WaitFd(sp.fd[0], c.events, Clock::now() + 30ms); };
      if (on_task) {
        Event done;
        rt.Spawn([&] {
          wait();
          done.Set();
        });
        ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
      } else {
        wait();
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

// On one runtime thread, a task waiting for its descriptor leaves the
// thread to the task that will write to it.
TEST(FdWaitTest, WaitingTaskLeavesItsThreadToOthers) {
  Runtime rt({.threads = 1});
  SocketPair sp;
  Event done;
  int got = -1;
  rt.Spawn([&] {
    got = WaitFd(sp.fd[0], kReadable, Clock::now() + 30s);
    done.Set();
  });
  rt.Spawn([&] {
    SleepFor(20ms);
    (void)!write(sp.fd[1], "x", 1);
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
  EXPECT_EQ(got, kReadable);
}

TEST(FdWaitTest, PeerClosingCountsAsReady) {
  Runtime rt({.threads = 1});
  SocketPair sp;
  Event done;
  int got = -1;
  rt.Spawn([&] {
    got = WaitFd(sp.fd[0], kReadable, Clock::now() + 30s);
    done.Set();
  });
  shutdown(sp.fd[1], SHUT_WR);
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
  EXPECT_EQ(got, kReadable);
}

}  // namespace
}  // namespace sharesrv::task
