// scripts/install-deps as every `make` target runs it. apt-get, dpkg-query,
// sudo, systemctl and the SysV tools are stand-ins on PATH that record what
// they are asked; npm is the real one, pointed at a loopback registry.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/harness/process.h"
#include "testing/harness/wait.h"

namespace sharesrv::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFailedMark = "third_party/.swagger-ui-fetch-failed";

// A registry that accepts connections and never answers; Accepted() counts
// the connections made since the last call.
class SilentRegistry {
 public:
  SilentRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentRegistry() {
    Drop();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int Accepted() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) held_.push_back(c);
    Drop();
    return n;
  }

 private:
  void Drop() {
    for (int c : held_) ::close(c);
    held_.clear();
  }
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

struct Outcome {
  int status = -1;  // wait status; -1 when it did not end within the bound
  std::string output;
};

class InstallDepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("sharesrv-install-deps-");
    ASSERT_FALSE(dir_.empty());
    // The script works on the checkout it sits in.
    fs::create_directories(dir_ + "/scripts");
    fs::copy_file(SHARESRV_INSTALL_DEPS, dir_ + "/scripts/install-deps");
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/home");
    Fake("dpkg-query",
         "for p; do :; done\n"
         "case \" $FAKE_MISSING \" in *\" $p \"*) exit 1 ;; esac\n"
         "printf 'install ok installed'\n");
    Fake("apt-get", "echo \"apt-get $*\" >>\"$FAKE_CALLS\"\n");
    Fake("sudo", "exec env \"$@\"\n");
    Fake("systemctl",
         "echo \"systemctl $*\" >>\"$FAKE_CALLS\"\nexit \"${FAKE_SYSTEMCTL_RC:-0}\"\n");
    Fake("invoke-rc.d", "echo \"invoke-rc.d $*\" >>\"$FAKE_CALLS\"\n");
    Fake("update-rc.d", "echo \"update-rc.d $*\" >>\"$FAKE_CALLS\"\n");
  }
  void TearDown() override { RemoveTree(dir_); }

  void Fake(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

  // Runs the script with a clean environment plus `env`; bounded, so that a
  // fetch that hangs fails the test instead of the whole run.
  Outcome Run(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {
        FindProgram("env"),
        "-i",
        "PATH=" + dir_ + "/bin:/usr/local/bin:/usr/bin:/bin",
        "HOME=" + dir_ + "/home",
        "TMPDIR=" + dir_,
        "FAKE_CALLS=" + dir_ + "/calls",
        "npm_config_cache=" + dir_ + "/npm-cache",
        "npm_config_userconfig=" + dir_ + "/home/npmrc",
        "npm_config_update_notifier=false",
        // Long enough for npm to start and connect on a loaded machine.
        "SWAGGER_FETCH_TIMEOUT=10",
    };
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(FindProgram("bash"));
    argv.push_back(dir_ + "/scripts/install-deps");
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = dir_ + "/run.log";
    fs::remove(log);
    ChildProcess p;
    Outcome out;
    if (!p.Start(argv, log)) return out;
    // The fetch's own bound is 10 s and 5 s more to kill it; npm left to
    // itself took minutes.
    if (WaitUntil([&] { return !p.Running(); }, 60s)) out.status = p.wait_status();
    out.output = ReadFile(log);
    return out;
  }

  bool Marked() const { return fs::exists(dir_ + "/" + kFailedMark); }
  std::string Calls() const { return ReadFile(dir_ + "/calls"); }

  std::string dir_;
};

TEST_F(InstallDepsTest, AStalledSwaggerUIFetchIsCutOffRememberedAndTriedAgainOnRequest) {
  if (FindProgram("npm").empty()) GTEST_SKIP() << "no npm";
  SilentRegistry silent;
  ASSERT_GT(silent.port(), 0);
  struct Case {
    const char* name;
    int port;
    bool counted;  // the registry sees the connections
  };
  const Case cases[] = {
      {"never answers", silent.port(), true},
      {"refuses", FreePort(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/third_party");
    const std::vector<std::string> env = {
        "npm_config_registry=http://127.0.0.1:" + std::to_string(c.port) + "/"};

    Outcome first = Run(env);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("could not fetch swagger-ui-dist@"), std::string::npos)
        << first.output;
    EXPECT_TRUE(Marked());
    EXPECT_FALSE(fs::exists(dir_ + "/third_party/swagger-ui-dist"));
    if (c.counted) {
      EXPECT_GE(silent.Accepted(), 1);
    }

    // Every later make target: no fetch, not a word.
    for (int i = 0; i < 2; ++i) {
      Outcome later = Run(env);
      ASSERT_EQ(later.status, 0) << later.output;
      EXPECT_EQ(later.output, "");
      EXPECT_TRUE(Marked());
      if (c.counted) {
        EXPECT_EQ(silent.Accepted(), 0);
      }
    }

    // `make deps` asks again, bounded as before.
    Outcome retry = Run(env, {"--retry-swagger-ui"});
    ASSERT_EQ(retry.status, 0) << retry.output;
    EXPECT_NE(retry.output.find("could not fetch"), std::string::npos) << retry.output;
    EXPECT_TRUE(Marked());
    if (c.counted) {
      EXPECT_GE(silent.Accepted(), 1);
    }
  }
}

TEST_F(InstallDepsTest, ThePrometheusServerIsSwitchedOffWhenThePackageIsInstalled) {
  // The viewer's fetch failed before: this run installs packages only.
  fs::create_directories(dir_ + "/third_party");
  std::ofstream(dir_ + "/" + kFailedMark) << "earlier\n";
  const bool systemd = fs::is_directory("/run/systemd/system");
  const std::string disable =
      std::string("systemctl disable ") + (systemd ? "--now " : "") + "prometheus.service";
  struct Case {
    const char* name;
    std::string missing;
    const char* systemctl_rc;
    bool switched_off;
  };
  const Case cases[] = {
      {"installed now", "prometheus kcat", "0", true},
      {"systemctl fails", "prometheus", "1", true},
      // Installed earlier: a server its owner turned on stays on.
      {"installed before", "kcat", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ + "/calls");
    Outcome out =
        Run({"FAKE_MISSING=" + c.missing, std::string("FAKE_SYSTEMCTL_RC=") + c.systemctl_rc});
    ASSERT_EQ(out.status, 0) << out.output;
    const std::string calls = Calls();
    EXPECT_NE(calls.find("apt-get install -y -qq --no-install-recommends " + c.missing),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.find(disable) != std::string::npos, c.switched_off) << calls;
    if (!c.switched_off) {
      EXPECT_EQ(calls.find("prometheus"), std::string::npos) << calls;
    }
  }
}

}  // namespace
}  // namespace sharesrv::testkit
