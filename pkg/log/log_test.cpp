#include "pkg/log/log.h"
#include "pkg/task/task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/log/testing.h"

namespace sharesrv::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A type of the caller's own, rendered through the LogValue hook.
struct Player {
  int id;
};
void LogValue(std::string& out, const Player& p) {
  out += fmt::format(R"({{"id":{}}})", p.id);
}

// 2024-03-05 06:07:09 UTC, which is 14:07:09 at UTC+8.
time::TimePoint LogTimeAt(std::chrono::nanoseconds after) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 6;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  return time::FromUnixSeconds(timegm(&tm)) + after;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Prefix(std::string_view lv, std::string_view ts, int line) {
  return fmt::format(R"({{"lv":"{}","ts":"{}","caller":"log/log_test.cpp:{}",)", lv, ts, line);
}

// Each test starts as a fresh process would: no logger yet, level info,
// standard output captured, the clock pinned at 14:07:09.0429 in UTC+8.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    setenv("TZ", "CST-8", 1);
    tzset();
    SetNow(42900us);
    capture_ = std::make_unique<CaptureForTest>();
    // Death tests run again in a child process: the directory must be the same there.
    if (getenv("LOG_TEST_DIR") == nullptr) {
      setenv("LOG_TEST_DIR",
             (fs::temp_directory_path() / fmt::format("log_test_{}", getpid())).c_str(), 0);
    }
    dir_ = fs::path(getenv("LOG_TEST_DIR")) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
  }
  void TearDown() override {
    capture_.reset();
    ResetForTest();
    time::SetNowForTest(nullptr);
    fs::remove_all(dir_);
    std::error_code ec;
    fs::remove(dir_.parent_path(), ec);  // once empty
  }
  void SetNow(std::chrono::nanoseconds after) {
    time::SetNowForTest([t = LogTimeAt(after)] { return t; });
  }
  std::vector<std::string> Lines() const { return capture_->Lines(); }

  std::unique_ptr<CaptureForTest> capture_;
  fs::path dir_;
};

TEST_F(LogTest, LineLayoutIsExact) {
  ASSERT_FALSE(Init("", "debug"));
  int line = __LINE__ + 1;
  Infow("load domain", "mch_id", 7, "name", "a\"b", "ok", true, "rate", 0.25, "wait", 1500ms, "err",
        errors::Wrap(errors::New("boom"), "load"), "none", errors::Error{}, "player", Player{3},
        "ids", std::vector<int>{1, 2}, "tags", std::vector<std::string>{"x"}, "ch", 'c', "u",
        uint8_t{200}, "neg", int64_t{-5});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            Prefix("info", "2024-03-05 14:07:09.0429", line) +
                R"("msg":"load domain","mch_id":7,"name":"a\"b","ok":true,"rate":0.25,"wait":1.5,)"
                R"("err":"load: boom","none":null,"player":{"id":3},"ids":[1,2],"tags":["x"],)"
                R"("ch":"c","u":200,"neg":-5})");
}

// The runtime's stall reports reach the log once Init has run: a task that
// ran past its runtime's stall time is a warning with its class.
TEST_F(LogTest, RuntimeStallsAreWarnings) {
  ASSERT_FALSE(Init("", "warn"));
  task::Runtime rt({.threads = 1,
                    .handover_after = task::Clock::duration::zero(),
                    .stall_after = std::chrono::milliseconds(20)});
  rt.Spawn(
      [] {
        const auto until = task::Clock::now() + std::chrono::milliseconds(50);
        while (task::Clock::now() < until) {
        }
      },
      "log-stall-test");
  ASSERT_FALSE(rt.Shutdown(std::chrono::seconds(30)));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("lv":"warn")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("msg":"task ran long without suspending","class":"log-stall-test","ran_ms":)"),
            std::string::npos)
      << lines[0];
}

TEST_F(LogTest, EveryFormWritesItsLevelAndMessage) {
  ASSERT_FALSE(Init("", "debug"));
  struct Case {
    int line;
    std::string lv, msg;
  };
  std::vector<Case> want;
  auto add = [&](int line, std::string lv, std::string msg) { want.push_back({line, lv, msg}); };
  // clang-format off
  Debugw("d", "k", 1);                                  add(__LINE__, "debug", "d");
  Infow("i");                                           add(__LINE__, "info", "i");
  Warnw("w");                                           add(__LINE__, "warn", "w");
  Errorw("e");                                          add(__LINE__, "error", "e");
  Fatalw("only info");                                  add(__LINE__, "info", "only info");
  Infof("server[{}] serving on port:{}", "release", 80); add(__LINE__, "info", "server[release] serving on port:80");
  Warnf("warn {}", 1.5);                                add(__LINE__, "warn", "warn 1.5");
  log::Errorf("err {}", errors::New("x"));              add(__LINE__, "error", "err x");
  Info("a", 1, 2, "b", 1e6, true);                      add(__LINE__, "info", "a1 2b1e+06 true");
  Error(errors::New("x"), 3, errors::Error{});          add(__LINE__, "error", "x 3 <nil>");
  // clang-format on
  auto lines = Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    std::string head = Prefix(want[i].lv, "2024-03-05 14:07:09.0429", want[i].line) +
                       "\"msg\":" + fmt::format("\"{}\"", want[i].msg);
    EXPECT_EQ(lines[i].substr(0, head.size()), head) << lines[i];
  }
  EXPECT_TRUE(lines[0].ends_with(R"("msg":"d","k":1})")) << lines[0];
}

TEST_F(LogTest, OnTheSecondEndsInFourZeros) {
  SetNow(0ns);
  int line = __LINE__ + 1;
  Infow("x");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], Prefix("info", "2024-03-05 14:07:09.0000", line) + R"("msg":"x"})");
}

// `log::Error(err);` with one variable must log it, not declare a new
// variable named err and log an empty message.
TEST_F(LogTest, ALoneVariableIsLogged) {
  errors::Error err = errors::New("boom");
  std::string text = "plain";
  int n = 7;
  int line = __LINE__ + 2;
  if (err) {
    log::Error(err);
    log::Info(text);
    log::Info(n);
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Prefix("error", "2024-03-05 14:07:09.0429", line) + R"("msg":"boom"})");
  EXPECT_EQ(lines[1], Prefix("info", "2024-03-05 14:07:09.0429", line + 1) + R"("msg":"plain"})");
  EXPECT_EQ(lines[2], Prefix("info", "2024-03-05 14:07:09.0429", line + 2) + R"("msg":"7"})");
}

TEST_F(LogTest, BeforeInitEntriesGoToStandardOutputAtInfo) {
  Debugw("dropped");
  Infow("kept");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"kept")"), std::string::npos);
  EXPECT_EQ(CurrentLevel(), Level::Info);
}

TEST_F(LogTest, EntriesBelowTheLevelAreDropped) {
  ASSERT_FALSE(Init("", "warn"));
  Debugw("d");
  Infow("i");
  Infof("i {}", 1);
  Info("i");
  Fatalw("fatalw writes at info");
  Warnw("w");
  Error("e");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"w")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"e")"), std::string::npos);
  EXPECT_FALSE(Enabled(Level::Info));
  EXPECT_TRUE(Enabled(Level::Warn));
}

TEST_F(LogTest, LevelNames) {
  struct Case {
    std::string name;
    Level want;
  };
  const Case cases[] = {
      {"", Level::Info},         {"debug", Level::Debug},   {"DEBUG", Level::Debug},
      {"info", Level::Info},     {"INFO", Level::Info},     {"warn", Level::Warn},
      {"WARN", Level::Warn},     {"error", Level::Error},   {"ERROR", Level::Error},
      {"dpanic", Level::DPanic}, {"DPANIC", Level::DPanic}, {"panic", Level::Panic},
      {"PANIC", Level::Panic},   {"fatal", Level::Fatal},   {"FATAL", Level::Fatal},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Init("", "debug"));
    EXPECT_FALSE(Init("", c.name)) << c.name;
    EXPECT_EQ(CurrentLevel(), c.want) << c.name;
  }
}

TEST_F(LogTest, UnknownLevelIsRefusedAndTheLevelStays) {
  ASSERT_FALSE(Init("", "WARN"));
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"Warn", R"(unrecognized level: "Warn")"},
      {"trace", R"(unrecognized level: "trace")"},
      {" info", R"(unrecognized level: " info")"},
      {"in\tfo\"", R"(unrecognized level: "in\tfo\"")"},
  };
  for (const auto& c : cases) {
    auto err = Init("", c.name);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(CurrentLevel(), Level::Warn);
  }
}

TEST_F(LogTest, UnknownLevelAtFirstInitBuildsNoLogger) {
  fs::path file = dir_ / "app.log";
  ASSERT_TRUE(Init(file.string(), "Info"));
  // The failed call fixed nothing: the next one still chooses the output.
  ASSERT_FALSE(Init(file.string(), "info"));
  Infow("to file");
  Sync();
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(ReadLines(file).size(), 1u);
}

TEST_F(LogTest, LaterInitChangesOnlyTheLevel) {
  ASSERT_FALSE(Init("", ""));
  EXPECT_EQ(CurrentLevel(), Level::Info);
  fs::path file = dir_ / "app.log";
  ASSERT_FALSE(Init(file.string(), "debug"));
  EXPECT_EQ(CurrentLevel(), Level::Debug);
  Debugw("still stdout");
  Sync();
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find(R"("lv":"debug")"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LogTest, FileModeWritesToTheFileOnly) {
  fs::path file = dir_ / "logs" / "app.log";
  ASSERT_FALSE(Init(file.string(), "info"));
  EXPECT_FALSE(fs::exists(file));  // opened at the first write
  int line = __LINE__ + 1;
  Infow("to file", "n", 1);
  ASSERT_FALSE(Init("", "debug"));  // the output stays the file
  Debugw("debug to file");
  Sync();
  EXPECT_TRUE(Lines().empty());
  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            Prefix("info", "2024-03-05 14:07:09.0429", line) + R"("msg":"to file","n":1})");
  EXPECT_NE(lines[1].find(R"("lv":"debug")"), std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(LogTest, StandardOutputSamplesPerLevelAndMessage) {
  ASSERT_FALSE(Init("", ""));
  for (int i = 0; i < 250; ++i) Infow("same", "i", i);
  for (int i = 0; i < 5; ++i) Warnw("same", "i", i);  // another level counts apart
  for (int i = 0; i < 5; ++i) Infof("other {}", 1);   // another message counts apart
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 111u);
  EXPECT_NE(lines[99].find(R"("i":99})"), std::string::npos);
  EXPECT_NE(lines[100].find(R"("lv":"info")"), std::string::npos);
  EXPECT_NE(lines[100].find(R"("i":199})"), std::string::npos);  // the 200th

  // A second later the count starts again.
  SetNow(1042900us);
  for (int i = 0; i < 150; ++i) Infow("same", "i", i);
  EXPECT_EQ(Lines().size(), 111u + 100u);
}

TEST_F(LogTest, SamplingIsOnTheFormattedMessage) {
  ASSERT_FALSE(Init("", ""));
  for (int i = 0; i < 150; ++i) Infof("n={}", i);  // 150 different messages
  for (int i = 0; i < 150; ++i) Info("v", 1);      // one message
  EXPECT_EQ(Lines().size(), 150u + 100u);
}

TEST_F(LogTest, FileModeDoesNotSample) {
  fs::path file = dir_ / "app.log";
  ASSERT_FALSE(Init(file.string(), ""));
  for (int i = 0; i < 250; ++i) Infow("same", "i", i);
  Sync();
  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 250u);
  EXPECT_NE(lines[249].find(R"("i":249})"), std::string::npos);
}

TEST_F(LogTest, ConcurrentEntriesStayWholeInFileMode) {
  fs::path file = dir_ / "app.log";
  ASSERT_FALSE(Init(file.string(), ""));
  constexpr int kThreads = 8, kEach = 500;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) Infow("work", "t", t, "i", i, "p", payload);
    });
  }
  for (auto& th : threads) th.join();
  Sync();
  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1;
    auto at = l.find(R"("msg":"work","t":)");
    ASSERT_NE(at, std::string::npos) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + at, R"("msg":"work","t":%d,"i":%d)", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's entries whole and in order
    EXPECT_EQ(l.substr(l.size() - payload.size() - 3), "\"" + payload + "\"}");
  }
}

TEST_F(LogTest, ConcurrentEntriesStayWholeOnStandardOutput) {
  // The real descriptor, not the capture hook: point it at a file for a while.
  capture_.reset();
  fs::create_directories(dir_);
  fs::path out = dir_ / "stdout";
  int saved = dup(STDOUT_FILENO);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(dup2(fd, STDOUT_FILENO), 0);
  close(fd);
  constexpr int kThreads = 8, kEach = 100;  // within the sampler's first 100 per message
  const std::string payload(1000, 'y');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) Infow(fmt::format("worker {}", t), "p", payload);
    });
  }
  for (auto& th : threads) th.join();
  Sync();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  auto lines = ReadLines(out);
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  for (const auto& l : lines) {
    ASSERT_EQ(l.rfind(R"({"lv":"info")", 0), 0u) << l;
    ASSERT_EQ(l.substr(l.size() - payload.size() - 3), "\"" + payload + "\"}");
  }
}

TEST_F(LogTest, WriteFailuresGoToStandardError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain") << "not a directory";
  fs::path file = dir_ / "plain" / "app.log";
  ASSERT_FALSE(Init(file.string(), ""));
  fs::path err_out = dir_ / "stderr";
  int saved = dup(STDERR_FILENO);
  int fd = open(err_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
  close(fd);
  Infow("lost");  // returns; the caller never sees the failure
  Sync();         // the writer thread has reported it by now
  dup2(saved, STDERR_FILENO);
  close(saved);
  auto lines = ReadLines(err_out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2024-03-05 14:07:09.0429 log: write error: open " + file.string() +
                          ": Not a directory");
}

TEST_F(LogTest, FatalwWritesAtInfoAndReturns) {
  bool returned = false;
  Fatalw("not fatal", "k", 1);
  returned = true;
  EXPECT_TRUE(returned);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find(R"({"lv":"info")"), std::string::npos);
  EXPECT_EQ(Lines()[0].find("stack"), std::string::npos);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalInFileModeWritesAStackAndExits1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path file = dir_ / "app.log";
  EXPECT_EXIT(
      {
        ResetForTest();
        if (Init(file.string(), "")) std::_Exit(3);
        Infow("still buffered");  // goes out before the process ends
        Fatal("cannot go on: ", errors::New("boom"), 7);
      },
      ::testing::ExitedWithCode(1), "");
  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"still buffered")"), std::string::npos) << lines[0];
  const auto& l = lines[1];
  EXPECT_EQ(
      l.rfind(R"({"lv":"fatal","ts":"2024-03-05 14:07:09.0429","caller":"log/log_test.cpp:)", 0),
      0u)
      << l;
  const std::string head = R"("msg":"cannot go on: boom 7","stack":")";
  auto msg = l.find(head);
  ASSERT_NE(msg, std::string::npos) << l;
  // The stack starts at the code that called Fatal, with its place in the source.
  auto stack = l.substr(msg + head.size());
  EXPECT_LT(stack.find("TestBody"), stack.find("\\n")) << l;
  EXPECT_NE(stack.find("log/log_test.cpp:"), std::string::npos) << l;
  EXPECT_EQ(l.substr(l.size() - 2), "\"}");
}

// A process that returns from main (or calls exit) without Sync still has
// its last entries in the file.
TEST_F(LogDeathTest, ExitWritesOutTheBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path file = dir_ / "app.log";
  EXPECT_EXIT(
      {
        ResetForTest();
        if (Init(file.string(), "")) std::_Exit(3);
        Infow("first");
        Infow("last before exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("msg":"last before exit")"), std::string::npos) << lines[1];
}

// Whether the child ended by `signo`: killed by it, or, in a sanitizer
// build whose runtime handles the signal itself, by that runtime's exit.
bool EndedBy(int signo, int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == signo;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return signo != SIGABRT && WIFEXITED(status) && WEXITSTATUS(status) != 0;
#else
  return false;
#endif
}

// At a fatal signal the buffered entries are written out before the signal
// takes its former action.
class LogSignalDeathTest : public LogTest, public ::testing::WithParamInterface<int> {};

TEST_P(LogSignalDeathTest, FatalSignalWritesOutTheBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signo = GetParam();
  fs::path file = dir_ / "app.log";
  EXPECT_EXIT(
      {
        ResetForTest();
        if (Init(file.string(), "")) std::_Exit(3);
        for (int i = 0; i < 3; ++i) Infow("entry", "i", i);
        Infow("last before the signal");
        if (signo == SIGABRT) std::abort();
        raise(signo);
        std::_Exit(4);  // not reached: the signal ends the process
      },
      [signo](int status) { return EndedBy(signo, status); }, "");
  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(R"("msg":"last before the signal")"), std::string::npos) << lines[3];
}

INSTANTIATE_TEST_SUITE_P(Signals, LogSignalDeathTest,
                         ::testing::Values(SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A thread that crashes while another one logs: every entry that returned
// before the crash is in the file once, whole.
TEST_F(LogDeathTest, AbortWhileAnotherThreadLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path file = dir_ / "app.log";
  EXPECT_EXIT(
      {
        ResetForTest();
        if (Init(file.string(), "")) std::_Exit(3);
        std::atomic<int> done{0};
        std::thread busy([&] {
          for (int i = 0;; ++i) {
            Infow("busy", "i", i);
            done.store(i + 1);
          }
        });
        while (done.load() < 20000) std::this_thread::yield();
        Infow("last before abort");
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  auto lines = ReadLines(file);
  ASSERT_GE(lines.size(), 20001u);
  int next = 0;
  bool last = false;
  for (const auto& l : lines) {
    ASSERT_TRUE(l.ends_with("}")) << l;
    int i = -1;
    if (std::sscanf(l.c_str() + l.find(R"("msg")"), R"("msg":"busy","i":%d})", &i) == 1) {
      EXPECT_EQ(i, next++);  // in order, none twice
    } else {
      EXPECT_NE(l.find(R"("msg":"last before abort")"), std::string::npos) << l;
      last = true;
    }
  }
  EXPECT_GE(next, 20000);
  EXPECT_TRUE(last);
}

TEST_F(LogDeathTest, FatalOnStandardOutputHasNoStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::create_directories(dir_);
  fs::path out = dir_ / "stdout";
  EXPECT_EXIT(
      {
        SetStdoutForTest([&](std::string_view line) { std::ofstream(out, std::ios::app) << line; });
        Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "");
  auto lines = ReadLines(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(R"({"lv":"fatal")", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"("msg":"bye"})")) << lines[0];
}

// Standard output is a pipe nobody reads (a stalled log collector): in a
// child process, so the test's own output is untouched. Child exit codes
// name the check that failed.
namespace stalled {

constexpr int kLines = 2000;  // about 300 KB: far past the pipe's 64 KiB

// Reads the pipe until `want` lines arrived or 60 s passed.
std::string ReadLinesFrom(int fd, int want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  char buf[65536];
  while (std::count(got.begin(), got.end(), '\n') < want &&
         std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Points standard output at a new pipe and returns its read end.
int StallStdout() {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(10);
  if (::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(11);
  ::close(fds[1]);
  return fds[0];
}

}  // namespace stalled

TEST_F(LogDeathTest, StalledStandardOutputHoldsNoCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        capture_.reset();
        int rd = stalled::StallStdout();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < stalled::kLines; ++i) {
          Infof("line {} of a stalled pipe, padded to a realistic entry length ..........", i);
        }
        // Callers returned although the pipe took at most 64 KiB: a generous
        // bound, far below the forever a blocking write would take.
        if (std::chrono::steady_clock::now() - start > 30s) std::_Exit(20);
        std::string got;
        std::thread reader([&] { got = stalled::ReadLinesFrom(rd, stalled::kLines); });
        Sync();  // returns once everything queued is out
        reader.join();
        for (int i = 0, at = 0; i < stalled::kLines; ++i) {
          auto pos = got.find(fmt::format("\"msg\":\"line {} of", i), at);
          if (pos == std::string::npos) std::_Exit(21);  // lost or out of order
          at = static_cast<int>(pos);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// More than the queue holds: the surplus is dropped at once (callers never
// wait in standard-output mode), counted, and reported once output moves.
TEST_F(LogDeathTest, StalledStandardOutputDropsAndReportsTheSurplus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        capture_.reset();
        int rd = stalled::StallStdout();
        const std::string pad(400, 'x');
        constexpr int kMany = 30000;  // about 13 MB, past the 8 MiB queue
        for (int i = 0; i < kMany; ++i) Infof("entry {} {}", i, pad);
        std::atomic<bool> done{false};
        std::thread reader([&] {
          char buf[65536];
          while (!done.load() && ::read(rd, buf, sizeof buf) > 0) {
          }
        });
        Sync();
        done.store(true);
        Infof("wake the reader");
        Sync();
        reader.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "log: [0-9]+ entries dropped: output too slow");
}

}  // namespace
}  // namespace sharesrv::log
