#include "pkg/web/read_edges.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <memory>
#include <thread>

namespace sharesrv::web {
namespace {

using namespace std::chrono_literals;

constexpr int kAnyFd = 1 << 30;

template <class Cond>
bool EdgeWaitFor(Cond cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A loop driven by a thread of its own.
struct Loop {
  std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(*io);
  std::thread thread{[this] { io->run(); }};
  ~Loop() {
    io->stop();
    thread.join();
  }
};

// Both ends of a loopback TCP connection: {server side, client side}.
std::pair<int, int> TcpPair() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(l, 1), 0);
  EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
  close(l);
  return {s, c};
}

// An edge ends an armed wait once; one that comes while nobody waits is
// kept for the next wait. An edge may be reported after its bytes were
// read (or, when they were read before the loop saw it, not at all): a
// wake that finds nothing is told from a close by Closed().
TEST(ReadEdges, EdgesEndWaitsAndNothingToReadIsToldFromAClose) {
  Loop loop;
  auto [s, c] = TcpPair();
  ReadEdges edges;
  std::atomic<int> wakes{0};
  ASSERT_TRUE(edges.Register(loop.io, s, kAnyFd, [&] { ++wakes; }));
  EXPECT_FALSE(edges.Arm());  // nothing has come
  EXPECT_FALSE(edges.Closed());
  ASSERT_EQ(write(c, "a", 1), 1);
  ASSERT_TRUE(EdgeWaitFor([&] { return wakes.load() == 1; }));
  char buf[8];
  ASSERT_EQ(recv(s, buf, sizeof buf, 0), 1);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Not armed: the edge is kept (when the loop has seen it already) or
    // wakes the wait armed next.
    int before = wakes.load();
    ASSERT_EQ(write(c, "b", 1), 1);
    if (!edges.Arm()) {
      ASSERT_TRUE(EdgeWaitFor([&] { return wakes.load() == before + 1; }));
    }
    ASSERT_EQ(recv(s, buf, sizeof buf, MSG_DONTWAIT), 1);
    EXPECT_FALSE(edges.Closed()) << "nothing to read is not a close";
  }

  // Armed again: the peer's close ends the wait, and is a close.
  int before = wakes.load();
  EXPECT_FALSE(edges.Arm());
  close(c);
  ASSERT_TRUE(EdgeWaitFor([&] { return wakes.load() == before + 1; }));
  EXPECT_TRUE(edges.Closed());
  edges.Reset();
  close(s);
}

TEST(ReadEdges, AResetPeerIsClosed) {
  Loop loop;
  auto [s, c] = TcpPair();
  ReadEdges edges;
  std::atomic<int> wakes{0};
  ASSERT_TRUE(edges.Register(loop.io, s, kAnyFd, [&] { ++wakes; }));
  EXPECT_FALSE(edges.Arm());
  linger l{1, 0};
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  close(c);
  ASSERT_TRUE(EdgeWaitFor([&] { return wakes.load() == 1; }));
  EXPECT_TRUE(edges.Closed());
  edges.Reset();
  close(s);
}

// After Reset no edge wakes, and the socket's own close ends the
// connection: the duplicate is gone.
TEST(ReadEdges, ResetLetsTheSocketsCloseEndTheConnection) {
  Loop loop;
  auto [s, c] = TcpPair();
  std::atomic<int> wakes{0};
  {
    ReadEdges edges;
    ASSERT_TRUE(edges.Register(loop.io, s, kAnyFd, [&] { ++wakes; }));
    EXPECT_FALSE(edges.Arm());
    edges.Reset();
    EXPECT_FALSE(edges.Registered());
  }
  ASSERT_EQ(write(c, "a", 1), 1);
  close(s);
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char b;
  EXPECT_LE(recv(c, &b, 1, 0), 0) << "the peer still sees an open connection";
  EXPECT_EQ(wakes.load(), 0);
  close(c);
}

// The duplicate is refused when its number would reach the bound: the
// descriptors left are kept for connections.
TEST(ReadEdges, NoDuplicateWhenDescriptorsAreShort) {
  Loop loop;
  auto [s, c] = TcpPair();
  int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  ReadEdges edges;
  EXPECT_FALSE(edges.Register(loop.io, s, lowest, [] {}));
  EXPECT_FALSE(edges.Registered());
  int again = fcntl(0, F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(again, lowest) << "the refused duplicate was left open";
  close(again);
  EXPECT_TRUE(edges.Register(loop.io, s, lowest + 1, [] {}));
  EXPECT_TRUE(edges.Registered());
  edges.Reset();
  close(s);
  close(c);
}

TEST(ReadEdges, ANonSocketIsRefused) {
  Loop loop;
  ReadEdges edges;
  EXPECT_FALSE(edges.Register(loop.io, -1, kAnyFd, [] {}));
  EXPECT_FALSE(edges.Registered());
}

}  // namespace
}  // namespace sharesrv::web
