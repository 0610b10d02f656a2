#include "internal/utils/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sharesrv::utils {
namespace {

TEST(UUID, FormAndVersion) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = UUID();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << id;                                          // version
    EXPECT_NE(std::string("4567").find(id[16]), std::string::npos) << id;  // top bits 0, 1
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The generator keeps state per thread: threads started together must not
// repeat each other's identifiers.
TEST(UUID, DistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 500;
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(UUID());
      std::lock_guard lock(mu);
      for (auto& id : mine) {
        EXPECT_EQ(id.size(), 32u);
        seen.insert(std::move(id));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// Bytes are fetched ahead per thread: a forked child must not hand out the
// identifiers its parent hands out next.
TEST(UUID, ForkedChildDoesNotRepeatTheParent) {
  ASSERT_EQ(UUID().size(), 32u);  // the parent's block is filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = UUID();
    ssize_t n = write(fds[1], id.data(), id.size());
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fds[0], buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, sizeof buf);
  EXPECT_NE(std::string(buf, got), UUID());
}

}  // namespace
}  // namespace sharesrv::utils
