#include "testing/redisd/redisd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace sharesrv::testkit {
namespace {

TEST(RedisServerTest, TakenPortIsTradedForAFreeOne) {
  // A port held by a socket that is not listening, as an outgoing
  // connection of another test holds one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);

  RedisServer srv;
  ASSERT_TRUE(srv.Start(taken)) << srv.error();
  EXPECT_NE(srv.port(), taken);
  EXPECT_EQ(srv.Command({"PING"}), "PONG");
  const std::string dir = srv.dir();
  srv.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  ::close(fd);
}

TEST(RedisServerTest, DeathTestChildLeavesTheSharedServerAlone) {
  RedisServer& srv = RedisServer::Shared();
  ASSERT_TRUE(srv.ok()) << srv.error();
  const std::string dir = srv.dir();
  // The child ends through exit(), which runs the static destructors, as a
  // fatal log entry does.
  EXPECT_EXIT(
      {
        RedisServer::Shared();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(srv.Command({"PING"}), "PONG");
  EXPECT_TRUE(std::filesystem::exists(dir + "/redis.conf"));
}

// Pause returns with the server stopped, so that the next command cannot
// be answered; Resume with it running again.
TEST(RedisServerTest, PauseAndResumeReturnOnceTheServerStoppedAndRuns) {
  RedisServer& srv = RedisServer::Shared();
  ASSERT_TRUE(srv.ok()) << srv.error();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(srv.Pause());
    EXPECT_EQ(ProcessState(srv.process().pid()), 'T') << "round " << i;
    ASSERT_TRUE(srv.Resume());
    EXPECT_NE(ProcessState(srv.process().pid()), 'T') << "round " << i;
  }
  EXPECT_EQ(srv.Command({"PING"}), "PONG");
}

}  // namespace
}  // namespace sharesrv::testkit
