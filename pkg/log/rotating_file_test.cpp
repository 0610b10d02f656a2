#include "pkg/log/rotating_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace sharesrv::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2024-03-05 06:07:09 UTC.
const time::TimePoint kT0 = time::FromUnixSeconds(1709618829);

std::string Line(int i) {
  return fmt::format("line {:03} {}\n", i, std::string(29, 'x'));
}  // 40 bytes

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t Mode(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Makes a directory refuse new names (a rename into it, a new file) while
// the files in it stay writable, as a log folder that is not writable. Root
// ignores permission bits, so for root the directory is made immutable.
class RefuseNewNames {
 public:
  explicit RefuseNewNames(const fs::path& dir) : dir_(dir) {
    if (geteuid() != 0) {
      ok_ = ::chmod(dir.c_str(), 0555) == 0;
      return;
    }
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok_ = fd_ >= 0 && SetImmutable(fd_, true);
  }
  ~RefuseNewNames() { Undo(); }
  RefuseNewNames(const RefuseNewNames&) = delete;
  RefuseNewNames& operator=(const RefuseNewNames&) = delete;

  bool ok() const { return ok_; }
  void Undo() {
    if (ok_) {
      if (fd_ < 0) {
        ::chmod(dir_.c_str(), 0755);
      } else {
        SetImmutable(fd_, false);
      }
    }
    ok_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static bool SetImmutable(int fd, bool on) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    int changed = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd, FS_IOC_SETFLAGS, &changed) == 0;
  }

  fs::path dir_;
  int fd_ = -1;
  bool ok_ = false;
};

// Sends standard error to a file for its lifetime.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    dir_ = fs::temp_directory_path() /
           fmt::format("rotating_{}_{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    SetNow(kT0);
  }
  void TearDown() override {
    time::SetNowForTest(nullptr);
    fs::remove_all(dir_);
    umask(old_umask_);
  }
  static void SetNow(time::TimePoint t) {
    time::SetNowForTest([t] { return t; });
  }
  static RotateOptions Tiny() {
    RotateOptions o;
    o.max_size = 100;  // two 40-byte lines per file
    return o;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(RotatingFileTest, RotatesBySizeAndKeepsThreeCompressedBackups) {
  fs::path file = dir_ / "app.log";
  {
    RotatingFile f(file.string(), Tiny());
    for (int i = 1; i <= 10; ++i) ASSERT_FALSE(f.Write(Line(i)));
    ASSERT_FALSE(f.Sync());
    // Four rotations at the same instant: stamps a millisecond apart, the
    // oldest removed, the rest compressed.
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{
                               "app-2024-03-05T06-07-09.001.log.gz",
                               "app-2024-03-05T06-07-09.002.log.gz",
                               "app-2024-03-05T06-07-09.003.log.gz",
                               "app.log",
                           }));
    EXPECT_EQ(ReadFile(file), Line(9) + Line(10));
    EXPECT_EQ(Gunzip(dir_ / "app-2024-03-05T06-07-09.003.log.gz"), Line(7) + Line(8));
    EXPECT_EQ(Gunzip(dir_ / "app-2024-03-05T06-07-09.001.log.gz"), Line(3) + Line(4));
  }
  EXPECT_EQ(Mode(file), 0640u);
  EXPECT_EQ(Mode(dir_ / "app-2024-03-05T06-07-09.002.log.gz"), 0640u);
}

TEST_F(RotatingFileTest, CreatesMissingDirectoriesAtTheFirstWrite) {
  fs::path file = dir_ / "a" / "b" / "svc.log";
  RotatingFile f(file.string(), Tiny());
  EXPECT_FALSE(fs::exists(dir_));
  ASSERT_FALSE(f.Write(Line(1)));
  ASSERT_FALSE(f.Flush());
  EXPECT_EQ(Mode(dir_ / "a"), 0750u);
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0750u);
  EXPECT_EQ(Mode(file), 0640u);
  EXPECT_EQ(ReadFile(file), Line(1));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanMaxAge) {
  fs::path file = dir_ / "app.log";
  RotatingFile f(file.string(), Tiny());
  // One rotation each at T0, T0+2 days and T0+31 days; at the last, the first is
  // past 30 days: removed though fewer than three backups exist.
  struct Step {
    time::TimePoint at;
    int lines;
  };
  for (auto [at, lines] : {Step{kT0, 3}, Step{kT0 + 48h, 2}, Step{kT0 + 31 * 24h, 2}}) {
    SetNow(at);
    for (int i = 0; i < lines; ++i) ASSERT_FALSE(f.Write(Line(i)));
  }
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{
                             "app-2024-03-07T06-07-09.000.log.gz",
                             "app-2024-04-05T06-07-09.000.log.gz",
                             "app.log",
                         }));
}

TEST_F(RotatingFileTest, FinishesLeftoversOfAnEarlierProcessAtOpen) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app-2024-03-01T00-00-00.000.log") << "old plain\n";
  std::ofstream(dir_ / "app-2024-03-02T00-00-00.000.log.gz.tmp") << "half";
  std::ofstream(dir_ / "app-notastamp.log") << "keep";
  std::ofstream(dir_ / "other.log") << "keep";
  std::ofstream(dir_ / "app.log") << Line(0);
  RotatingFile f((dir_ / "app.log").string(), Tiny());
  ASSERT_FALSE(f.Write(Line(1)));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{
                             "app-2024-03-01T00-00-00.000.log.gz",
                             "app-notastamp.log",
                             "app.log",
                             "other.log",
                         }));
  EXPECT_EQ(Gunzip(dir_ / "app-2024-03-01T00-00-00.000.log.gz"), "old plain\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), Line(0) + Line(1));  // appended
}

TEST_F(RotatingFileTest, RotatesAnExistingFileThatIsFull) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app.log") << Line(0) << Line(1);
  RotatingFile f((dir_ / "app.log").string(), Tiny());
  ASSERT_FALSE(f.Write(Line(2)));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(ReadFile(dir_ / "app.log"), Line(2));
  EXPECT_EQ(Gunzip(dir_ / "app-2024-03-05T06-07-09.000.log.gz"), Line(0) + Line(1));
}

TEST_F(RotatingFileTest, AWriteLargerThanTheLimitStillLandsWhole) {
  fs::path file = dir_ / "app.log";
  RotatingFile f(file.string(), Tiny());
  std::string big(250, 'z');
  ASSERT_FALSE(f.Write(big));
  ASSERT_FALSE(f.Write(Line(1)));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(ReadFile(file), Line(1));
  EXPECT_EQ(Gunzip(dir_ / "app-2024-03-05T06-07-09.000.log.gz"), big);
}

TEST_F(RotatingFileTest, KeepsEveryBackupUncompressedWhenAskedTo) {
  RotateOptions o = Tiny();
  o.max_backups = 0;
  o.compress = false;
  fs::path file = dir_ / "app";  // no extension
  RotatingFile f(file.string(), o);
  for (int i = 1; i <= 10; ++i) ASSERT_FALSE(f.Write(Line(i)));
  ASSERT_FALSE(f.Sync());
  auto names = Names(dir_);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "app");
  EXPECT_EQ(names[1], "app-2024-03-05T06-07-09.000");
  EXPECT_EQ(ReadFile(dir_ / names[1]), Line(1) + Line(2));
}

TEST_F(RotatingFileTest, ConcurrentWritersLoseNothing) {
  fs::path file = dir_ / "app.log";
  RotateOptions o;
  o.max_size = 4000;
  o.max_backups = 0;
  o.compress = true;
  {
    RotatingFile f(file.string(), o);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&f, t] {
        for (int i = 0; i < 200; ++i) ASSERT_FALSE(f.Write(fmt::format("t{} {:04}\n", t, i)));
      });
    }
    for (auto& th : threads) th.join();
  }  // the destructor finishes compression
  std::string all;
  for (const auto& name : Names(dir_)) {
    all += name.ends_with(".gz") ? Gunzip(dir_ / name) : ReadFile(dir_ / name);
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 800);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; i += 37) {
      EXPECT_NE(all.find(fmt::format("t{} {:04}\n", t, i)), std::string::npos);
    }
  }
}

TEST_F(RotatingFileTest, BuffersUntilTheBufferFillsOrAFlush) {
  RotateOptions o;
  o.buffer_size = 100;
  o.flush_interval = std::chrono::hours(1);
  fs::path file = dir_ / "app.log";
  {
    RotatingFile f(file.string(), o);
    ASSERT_FALSE(f.Write(Line(1)));
    ASSERT_FALSE(f.Write(Line(2)));
    EXPECT_EQ(ReadFile(file), "");  // 80 bytes held
    ASSERT_FALSE(f.Write(Line(3)));
    EXPECT_EQ(ReadFile(file), Line(1) + Line(2) + Line(3));  // full: written out
    ASSERT_FALSE(f.Write(Line(4)));
    ASSERT_FALSE(f.Flush());
    EXPECT_EQ(ReadFile(file), Line(1) + Line(2) + Line(3) + Line(4));
    ASSERT_FALSE(f.Write(Line(5)));
  }
  EXPECT_EQ(ReadFile(file), Line(1) + Line(2) + Line(3) + Line(4) + Line(5));  // at the end
}

// An entry longer than the buffer's room goes straight to the file, after
// what was held and before what follows.
TEST_F(RotatingFileTest, ALongEntryKeepsItsPlace) {
  RotateOptions o;
  o.buffer_size = 100;
  o.flush_interval = std::chrono::hours(1);
  fs::path file = dir_ / "app.log";
  RotatingFile f(file.string(), o);
  const std::string big = std::string(3000, 'b') + "\n";
  ASSERT_FALSE(f.Write(Line(1)));
  ASSERT_FALSE(f.Write(big));
  EXPECT_EQ(ReadFile(file), Line(1) + big);
  ASSERT_FALSE(f.Write(Line(2)));
  EXPECT_EQ(ReadFile(file), Line(1) + big);  // held again
  ASSERT_FALSE(f.Flush());
  EXPECT_EQ(ReadFile(file), Line(1) + big + Line(2));
}

TEST_F(RotatingFileTest, StopBufferingWritesThrough) {
  RotateOptions o;
  o.flush_interval = std::chrono::hours(1);
  fs::path file = dir_ / "app.log";
  RotatingFile f(file.string(), o);
  ASSERT_FALSE(f.Write(Line(1)));
  EXPECT_EQ(ReadFile(file), "");
  f.StopBuffering();
  EXPECT_EQ(ReadFile(file), Line(1));
  ASSERT_FALSE(f.Write(Line(2)));
  EXPECT_EQ(ReadFile(file), Line(1) + Line(2));
}

// The crash path writes out what is held; the buffer is never written again,
// so an entry cannot appear twice.
TEST_F(RotatingFileTest, WriteOutAtCrash) {
  RotateOptions o;
  o.buffer_size = 100;
  o.flush_interval = std::chrono::hours(1);
  fs::path file = dir_ / "app.log";
  fs::create_directories(dir_);
  StderrToFile err(dir_ / "stderr");
  {
    RotatingFile f(file.string(), o);
    ASSERT_FALSE(f.Write(Line(1)));
    ASSERT_FALSE(f.Write(Line(2)));
    f.WriteOutAtCrash();
    EXPECT_EQ(ReadFile(file), Line(1) + Line(2));
    // The buffer is not emptied: the entry that fills it cannot be written.
    EXPECT_TRUE(f.Write(Line(3)));
    EXPECT_TRUE(f.Flush());
  }
  EXPECT_EQ(ReadFile(file), Line(1) + Line(2));
}

TEST_F(RotatingFileTest, BufferedEntriesGoOutWithinTheFlushInterval) {
  RotateOptions o;
  o.flush_interval = 10ms;
  fs::path file = dir_ / "app.log";
  RotatingFile f(file.string(), o);
  ASSERT_FALSE(f.Write(Line(1)));
  // Far longer than the interval, so a loaded machine does not fail it.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (ReadFile(file).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(ReadFile(file), Line(1));
}

// Entries written before a rotation land in the file being rotated, even
// when they were still buffered.
TEST_F(RotatingFileTest, BufferedEntriesStayWithTheirFile) {
  RotateOptions o = Tiny();
  o.compress = false;
  o.buffer_size = 1000;
  fs::path file = dir_ / "app.log";
  RotatingFile f(file.string(), o);
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(f.Write(Line(i)));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(ReadFile(dir_ / "app-2024-03-05T06-07-09.000.log"), Line(1) + Line(2));
  EXPECT_EQ(ReadFile(file), Line(3));
}

// A refused rename is reported once per try, the file grows on with every
// entry, the next try waits for the retry interval, and the stamp of the
// rotation that finally works is not pushed on by the failures.
TEST_F(RotatingFileTest, ARefusedRotationIsReportedOnceAndRetriedAfterTheInterval) {
  RotateOptions o = Tiny();
  o.compress = false;
  o.buffer_size = 0;
  o.retry_interval = 1min;
  fs::path file = dir_ / "app.log";
  fs::path err_file = fs::temp_directory_path() / fmt::format("rotating_stderr_{}", getpid());
  RotatingFile f(file.string(), o);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(f.Write(Line(i)));
  ASSERT_FALSE(f.Sync());

  RefuseNewNames refuse(dir_);
  if (!refuse.ok()) GTEST_SKIP() << "cannot make a directory refuse renames here";
  {
    StderrToFile to(err_file);
    for (int i = 2; i < 200; ++i) ASSERT_FALSE(f.Write(Line(i)));  // one try, at the first
    SetNow(kT0 + 59s);
    ASSERT_FALSE(f.Write(Line(200)));  // not yet
    SetNow(kT0 + 60s);
    ASSERT_FALSE(f.Write(Line(201)));  // the second try
    SetNow(kT0 - 1h);
    ASSERT_FALSE(f.Write(Line(202)));  // the clock went back: try again
    ASSERT_FALSE(f.Write(Line(203)));
  }
  std::string err_text = ReadFile(err_file);
  fs::remove(err_file);
  auto reports = Lines(err_text);
  ASSERT_EQ(reports.size(), 3u) << err_text;
  // Root is refused by the immutable flag, others by the permission bits.
  const std::string why = geteuid() == 0 ? "Operation not permitted" : "Permission denied";
  for (const auto& r : reports) {
    EXPECT_NE(r.find(" log: rotate " + file.string() + ": " + why + "; next try in 1m0s"),
              std::string::npos)
        << r;
  }
  EXPECT_EQ(Lines(ReadFile(file)).size(), 204u);  // nothing lost

  refuse.Undo();
  SetNow(kT0 - 1h + 1min);
  ASSERT_FALSE(f.Write(Line(204)));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"app-2024-03-05T05-08-09.000.log", "app.log"}));
  EXPECT_EQ(Lines(ReadFile(dir_ / "app-2024-03-05T05-08-09.000.log")).size(), 204u);
  EXPECT_EQ(ReadFile(file), Line(204));
}

// After the clock steps back, the next rotation is stamped right after the
// last one at once (a year back must not walk the year millisecond by
// millisecond), and stamps keep growing.
TEST_F(RotatingFileTest, AClockStepBackStampsRightAfterTheLastRotation) {
  RotateOptions o = Tiny();
  o.compress = false;
  o.max_backups = 0;
  o.buffer_size = 0;
  fs::path file = dir_ / "app.log";
  RotatingFile f(file.string(), o);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.Write(Line(i)));  // rotation at kT0
  SetNow(kT0 - 365 * 24h);
  for (int i = 3; i < 7; ++i) ASSERT_FALSE(f.Write(Line(i)));  // two more rotations
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{
                             "app-2024-03-05T06-07-09.000.log",
                             "app-2024-03-05T06-07-09.001.log",
                             "app-2024-03-05T06-07-09.002.log",
                             "app.log",
                         }));
  EXPECT_EQ(ReadFile(dir_ / "app-2024-03-05T06-07-09.002.log"), Line(4) + Line(5));
}

// A new process continues after the newest backup in the folder, even one
// stamped ahead of its clock, and never overwrites it.
TEST_F(RotatingFileTest, TheFirstRotationContinuesAfterTheNewestBackup) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app-2024-03-06T00-00-00.000.log.gz") << "ahead";
  std::ofstream(dir_ / "app.log") << Line(0) << Line(1);
  RotateOptions o = Tiny();
  o.compress = false;
  o.max_backups = 0;
  RotatingFile f((dir_ / "app.log").string(), o);
  ASSERT_FALSE(f.Write(Line(2)));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{
                             "app-2024-03-06T00-00-00.000.log.gz",
                             "app-2024-03-06T00-00-00.001.log",
                             "app.log",
                         }));
  EXPECT_EQ(ReadFile(dir_ / "app-2024-03-06T00-00-00.000.log.gz"), "ahead");
}

}  // namespace
}  // namespace sharesrv::log
