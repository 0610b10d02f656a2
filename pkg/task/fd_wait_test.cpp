#include "pkg/task/fd_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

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

// A watch keeps its registration across waits; after Reset the descriptor
// may close and its number come back as another socket, which the watch
// then waits on afresh. The readiness table above holds for each.
TEST(FdWatchTest, WaitsAgainAndFollowsAReusedDescriptorNumber) {
  Runtime rt({.threads = 1});
  FdWatch watch;
  Event done;
  std::vector<int> got;
  rt.Spawn([&] {
    {
      SocketPair sp;
      got.push_back(watch.Wait(sp.fd[0], kReadable, Clock::now() + 30ms));  // nothing yet
      for (int i = 0; i < 3; ++i) {
        (void)!write(sp.fd[1], "x", 1);
        got.push_back(watch.Wait(sp.fd[0], kReadable, Clock::now() + 30s));
        char c;
        (void)!read(sp.fd[0], &c, 1);
      }
      got.push_back(watch.Wait(sp.fd[0], kReadable | kWritable, Clock::now() + 30s));
      watch.Reset();  // before the descriptor closes
    }
    SocketPair again;  // usually the same numbers
    (void)!write(again.fd[1], "y", 1);
    got.push_back(watch.Wait(again.fd[0], kReadable, Clock::now() + 30s));
    watch.Reset();
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
  EXPECT_EQ(got, (std::vector<int>{0, kReadable, kReadable, kReadable, kWritable, kReadable}));
}

// Tasks on different loops of one runtime take turns on a watch (a pooled
// connection used from several threads): each wait sees readiness and
// deadlines as on the loop that registered it.
TEST(FdWatchTest, TasksOnSeveralLoopsShareAWatch) {
  Runtime rt({.threads = 3});
  SocketPair sp;
  FdWatch watch;
  std::vector<int> got;  // one task waits at a time
  for (int i = 0; i < 3; ++i) {
    Event done;
    rt.Spawn([&] {  // from outside: the next loop in turn
      got.push_back(watch.Wait(sp.fd[0], kReadable, Clock::now() + 20ms));
      (void)!write(sp.fd[1], "x", 1);
      got.push_back(watch.Wait(sp.fd[0], kReadable, Clock::now() + 30s));
      char c;
      (void)!read(sp.fd[0], &c, 1);
      done.Set();
    });
    ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
  }
  watch.Reset();
  EXPECT_EQ(got, (std::vector<int>{0, kReadable, 0, kReadable, 0, kReadable}));
}

// On a plain thread the watch polls; a registration a task made stays
// usable by a later task of another runtime.
TEST(FdWatchTest, PlainThreadsAndAnotherRuntime) {
  SocketPair sp;
  FdWatch watch;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Runtime rt({.threads = 1});
    Event done;
    int on_task = -1;
    rt.Spawn([&] {
      on_task = watch.Wait(sp.fd[0], kReadable, Clock::now() + 30ms);
      done.Set();
    });
    ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
    EXPECT_EQ(on_task, 0);
    EXPECT_EQ(watch.Wait(sp.fd[0], kWritable, Clock::now() + 30s), kWritable);
  }
  watch.Reset();
}

// Runs `fn` on a task of a one-thread runtime and waits for it.
template <typename Fn>
void OnOneThreadTask(Fn fn) {
  Runtime rt({.threads = 1});
  Event done;
  rt.Spawn([&] {
    fn();
    done.Set();
  });
  ASSERT_TRUE(done.WaitUntil(Clock::now() + 30s));
}

void ReadAll(int fd) {
  char buf[256];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// An edge wait reports each edge once: bytes left unread after a wait do
// not end the next one (a level wait would), bytes that came while nobody
// waited do, and new bytes end a wait that suspended.
TEST(FdWatchTest, EdgeWaitsConsumeEachEdgeOnce) {
  SocketPair sp;
  FdWatch watch;
  std::vector<int> got;
  OnOneThreadTask([&] {
    (void)!write(sp.fd[1], "a", 1);  // before the registration
    got.push_back(watch.WaitEdge(sp.fd[0], kReadable, Clock::now() + 30s));
    // "a" is still unread, but its edge is spent.
    got.push_back(watch.WaitEdge(sp.fd[0], kReadable, Clock::now() + 30ms));
    got.push_back(watch.Wait(sp.fd[0], kReadable, Clock::now() + 30s));  // level: still there
    ReadAll(sp.fd[0]);
    // Bytes arriving while nobody waits: the loop sees the edge meanwhile.
    (void)!write(sp.fd[1], "b", 1);
    SleepFor(20ms);
    got.push_back(watch.WaitEdge(sp.fd[0], kReadable, Clock::now() + 30s));
    ReadAll(sp.fd[0]);
    // Nothing new: the wait suspends until another task writes.
    Event written;
    Runtime::Current()->Spawn([&] {
      SleepFor(20ms);
      (void)!write(sp.fd[1], "c", 1);
      written.Set();
    });
    got.push_back(watch.WaitEdge(sp.fd[0], kReadable, Clock::now() + 30s));
    (void)written.WaitUntil(Clock::now() + 30s);
    ReadAll(sp.fd[0]);
    shutdown(sp.fd[1], SHUT_WR);  // a hang-up is an edge too
    got.push_back(watch.WaitEdge(sp.fd[0], kReadable, Clock::now() + 30s));
    watch.Reset();
  });
  EXPECT_EQ(got, (std::vector<int>{kReadable, 0, kReadable, kReadable, kReadable, kReadable}));
}

// A writer that filled the socket waits for room, which the reader makes.
TEST(FdWatchTest, EdgeWaitForRoomToWrite) {
  SocketPair sp;
  FdWatch watch;
  std::vector<int> got;
  OnOneThreadTask([&] {
    char chunk[4096] = {};
    for (int i = 0; i < 100000 && send(sp.fd[0], chunk, sizeof chunk, MSG_DONTWAIT) > 0; ++i) {
    }
    got.push_back(watch.WaitEdge(sp.fd[0], kWritable, Clock::now() + 30ms));
    Runtime::Current()->Spawn([&] {
      SleepFor(20ms);
      ReadAll(sp.fd[1]);
    });
    got.push_back(watch.WaitEdge(sp.fd[0], kWritable, Clock::now() + 30s));
    watch.Reset();
  });
  EXPECT_EQ(got, (std::vector<int>{0, kWritable}));
}

// An edge left unconsumed on a descriptor that was then reset and closed is
// not reported for the socket that takes its number next.
TEST(FdWatchTest, EdgesDoNotFollowAReusedDescriptorNumber) {
  FdWatch watch;
  std::vector<int> got;
  OnOneThreadTask([&] {
    {
      SocketPair sp;
      (void)!write(sp.fd[1], "x", 1);
      got.push_back(watch.WaitEdge(sp.fd[0], kReadable, Clock::now() + 30s));
      (void)!write(sp.fd[1], "y", 1);
      SleepFor(20ms);  // the edge is seen, and left
      watch.Reset();
    }
    SocketPair again;  // usually the same numbers
    got.push_back(watch.WaitEdge(again.fd[0], kReadable, Clock::now() + 30ms));
    watch.Reset();
  });
  EXPECT_EQ(got, (std::vector<int>{kReadable, 0}));
}

// Quiet tells an idle descriptor from one whose peer sent or closed since
// the last wait; off a task, or before any wait, it never vouches.
TEST(FdWatchTest, QuietUntilThePeerSendsOrCloses) {
  SocketPair sp;
  FdWatch watch;
  EXPECT_FALSE(watch.Quiet(sp.fd[0], kReadable));
  std::vector<bool> quiet;
  OnOneThreadTask([&] {
    quiet.push_back(watch.Quiet(sp.fd[0], kReadable));  // nothing registered yet
    (void)!write(sp.fd[1], "x", 1);
    (void)watch.WaitEdge(sp.fd[0], kReadable, Clock::now() + 30s);
    ReadAll(sp.fd[0]);
    quiet.push_back(watch.Quiet(sp.fd[0], kReadable));
    (void)!write(sp.fd[1], "y", 1);
    SleepFor(20ms);
    quiet.push_back(watch.Quiet(sp.fd[0], kReadable));
    (void)watch.WaitEdge(sp.fd[0], kReadable, Clock::now() + 30s);
    ReadAll(sp.fd[0]);
    quiet.push_back(watch.Quiet(sp.fd[0], kReadable));
    shutdown(sp.fd[1], SHUT_WR);
    SleepFor(20ms);
    quiet.push_back(watch.Quiet(sp.fd[0], kReadable));
  });
  EXPECT_EQ(quiet, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_FALSE(watch.Quiet(sp.fd[0], kReadable));  // a plain thread
  watch.Reset();
}

}  // namespace
}  // namespace sharesrv::task
