/*
 * Runs a private MariaDB server for tests: it installs a data folder, launches mariadbd on it as a
 * child process and hands out the settings for connecting to it. Start prepares the folder, tries
 * ports through Launch and then creates the login that Config gives out; Restart goes through
 * Launch again on the same folder and port. Administration goes through RootExec, which connects
 * as root over the Unix socket, so it works before that login exists and WaitReady can use it as a
 * probe. The SQL helpers return an error text that is empty on success.
 */
#include "testing/mysqld/mysqld.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mysql.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/harness/shared_server.h"

#ifndef SHARESRV_SCHEMA_DIR
#error "SHARESRV_SCHEMA_DIR must name the folder of the schema files"
#endif

namespace sharesrv::testkit {
namespace {

// Bounds one WaitReady call, so each launch that Start tries gets its own 60 seconds.
constexpr auto kStartTimeout = std::chrono::seconds(60);

// Two digits per byte, high half first: 0xaf gives "af", and 12 bytes give 24 characters. The
// result holds only hex digits, so Start can put it between SQL quotes without escaping.
std::string RandomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(in.get());
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Runs a program to its end with output going to `log`; whether it exited
// with status 0.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers refer to the strings in argv and execv needs the closing null. The list is built
  // before the fork, so the child allocates nothing before execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // When the log cannot be opened the program still runs, with the output it inherited. If execv
    // itself fails, status 127 makes the parent return false.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal may interrupt the wait while the child still runs, so only EINTR is tried again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Doubles each backtick inside the name, as SQL asks: a`b becomes `a``b`.
std::string QuoteIdent(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace

MysqlServer& MysqlServer::Shared() {
  return SharedServer<MysqlServer>("mariadbd");
}

// A server that is already up is kept, whatever port is asked for. Launch sets ok_, and the login
// is created only after that because it needs a server that answers.
bool MysqlServer::Start(int port) {
  if (ok_) return true;
  std::string mariadbd = FindProgram("mariadbd");
  std::string install = FindProgram("mariadb-install-db");
  if (mariadbd.empty() || install.empty()) {
    error_ = "mariadbd or mariadb-install-db not found (install mariadb-server)";
    return false;
  }
  dir_ = owned_dir_.Make("sharesrv-mysqld-");
  if (dir_.empty()) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  // Stop compares this with its own process id to tell the owner from a forked child.
  owner_ = ::getpid();
  const std::string data = dir_ + "/data";
  socket_ = dir_ + "/mysqld.sock";
  log_ = dir_ + "/server.log";

  std::vector<std::string> install_args = {install, "--no-defaults", "--datadir=" + data,
                                           "--auth-root-authentication-method=normal",
                                           "--skip-test-db", "--skip-name-resolve",
                                           // Own temporary folder: installs running side by
                                           // side collide in /tmp.
                                           "--tmpdir=" + dir_,
                                           // The default 96 MiB redo log, times the servers
                                           // tests run side by side, fills a small disk.
                                           "--innodb-log-file-size=8M"};
  if (::geteuid() == 0) install_args.push_back("--user=root");
  // The exit status alone is not relied on: the folder of the mysql system database must exist
  // too.
  if (!RunToEnd(install_args, log_) || !std::filesystem::exists(data + "/mysql")) {
    error_ = "mariadb-install-db failed:\n" + ReadFile(log_);
    return false;
  }

  // A free port can be taken by someone else before the server binds it;
  // such a start is tried again on another port.
  for (int attempt = 1;; ++attempt) {
    // Only the first attempt uses the requested port. Start(3307) tries 3307 and then at most two
    // free ports, and only while the server log in error_ reports an address in use.
    port_ = attempt == 1 && port > 0 ? port : FreePort();
    if (Launch()) break;
    if (attempt >= 3 || error_.find("Address already in use") == std::string::npos) return false;
  }

  password_ = RandomHex(12);
  std::string grant;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string account = "'" + user_ + "'@'" + host + "'";
    grant += "CREATE USER " + account + " IDENTIFIED BY '" + password_ + "';";
    grant += "GRANT ALL PRIVILEGES ON *.* TO " + account + " WITH GRANT OPTION;";
  }
  // Launch has already set ok_, so it is taken back here; the process itself stays until Stop.
  if (std::string err = RootExec(grant); !err.empty()) {
    error_ = "cannot create the test login: " + err;
    ok_ = false;
    return false;
  }
  return true;
}

// Shared by Start and Restart. It needs dir_, socket_, log_ and port_ to be set and the former
// child stopped, and it sets ok_ only once WaitReady succeeds.
bool MysqlServer::Launch() {
  const std::string data = dir_ + "/data";
  // mariadbd accepts --no-defaults only as the first option. The InnoDB flush and doublewrite
  // settings give up crash durability for speed, which suits data that is thrown away.
  std::vector<std::string> args = {FindProgram("mariadbd"),
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--socket=" + socket_,
                                   "--pid-file=" + dir_ + "/mysqld.pid",
                                   "--tmpdir=" + dir_,
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=" + host_,
                                   "--skip-name-resolve",
                                   "--skip-log-bin",
                                   "--performance-schema=OFF",
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_general_ci",
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-flush-log-at-trx-commit=0",
                                   "--innodb-doublewrite=0",
                                   "--innodb-log-file-size=8M",
                                   "--max-connections=300"};
  if (::geteuid() == 0) args.push_back("--user=root");  // mariadbd refuses root otherwise
  // A fresh log keeps an "Address already in use" from an earlier attempt out of error_, where
  // Start would take it for a new port clash.
  std::filesystem::remove(log_);
  child_ = std::make_unique<ChildProcess>();
  if (!child_->Start(args, log_)) {
    error_ = "cannot start mariadbd";
    return false;
  }
  std::string why = WaitReady();
  if (why.empty()) {
    ok_ = true;
    return true;
  }
  error_ = why + ":\n" + ReadFile(log_);
  child_->Stop();
  return false;
}

bool MysqlServer::Restart() {
  if (dir_.empty()) return false;
  // Cleared first, so a failed relaunch leaves ok_ false. The accounts live in the data folder, so
  // the login needs no second creation.
  ok_ = false;
  if (child_) child_->Stop(std::chrono::seconds(20));
  return Launch();
}

void MysqlServer::Stop() {
  ok_ = false;
  // owner_ is 0 until Start has made its folder, so an object that was never started also leaves
  // here, with no child to release.
  if (owner_ != ::getpid()) {
    // A forked child (death tests) must not stop its parent's server.
    (void)child_.release();
    return;
  }
  if (child_) {
    child_->Stop(std::chrono::seconds(20));
    child_.reset();
  }
  // Removed only after the server has stopped, as it keeps its files there. The empty dir_ makes a
  // later Restart return false.
  if (!dir_.empty()) {
    owned_dir_.Remove();
    dir_.clear();
  }
}

std::string MysqlServer::WaitReady() {
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string last_error = "not ready";
  for (;;) {
    // Checked first in each round, so a server that failed to bind is reported at once and not
    // after the full timeout.
    if (!child_->Running()) return "mariadbd exited during start";
    // An open port is not enough: another process might hold it. The query goes through the socket
    // in this server's own folder, so it proves that this server answers.
    if (WaitForPort(port_, std::chrono::milliseconds(100))) {
      last_error = RootExec("SELECT 1");
      if (last_error.empty()) return {};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return "mariadbd not ready in time (" + last_error + ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string MysqlServer::Addr() const {
  return host_ + ":" + std::to_string(port_);
}

db::ConnConfig MysqlServer::Config(const std::string& database) const {
  db::ConnConfig cfg;
  cfg.host = host_;
  cfg.port = static_cast<unsigned>(port_);
  cfg.user = user_;
  cfg.password = password_;
  cfg.database = database;
  cfg.parse_time = true;
  return cfg;
}

std::string MysqlServer::RootExec(const std::string& sql, const std::string& database) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return "mysql_init failed";
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  std::string err;
  // A null host with a socket path selects the Unix socket. Root has an empty password there
  // because the install asked for normal authentication.
  if (mysql_real_connect(m, nullptr, "root", "", database.empty() ? nullptr : database.c_str(), 0,
                         socket_.c_str(), CLIENT_MULTI_STATEMENTS) == nullptr) {
    err = mysql_error(m);
    mysql_close(m);
    return err.empty() ? "connect failed" : err;
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    err = mysql_error(m);
  } else {
    // Drain every result so that a failure in a later statement shows.
    for (;;) {
      // A null result is normal for a statement that returns no rows; mysql_errno tells that case
      // from a failure.
      if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
      if (mysql_errno(m) != 0) {
        err = mysql_error(m);
        break;
      }
      // Zero means another result follows, below zero that none is left, above zero that the next
      // statement failed. Statements that ran before the failure are not undone here.
      int more = mysql_next_result(m);
      if (more > 0) {
        err = mysql_error(m);
        break;
      }
      if (more < 0) break;
    }
  }
  mysql_close(m);
  return err;
}

std::string MysqlServer::CreateDatabase(const std::string& name) {
  return RootExec("DROP DATABASE IF EXISTS " + QuoteIdent(name) + "; CREATE DATABASE " +
                  QuoteIdent(name) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
}

std::string MysqlServer::CreateSchemaDatabase(const std::string& name) {
  if (std::string err = CreateDatabase(name); !err.empty()) return err;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(SHARESRV_SCHEMA_DIR, ec)) {
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  }
  // If the folder cannot be opened the loop above sees no entries, so this check comes before the
  // one for an empty list.
  if (ec) return "cannot list " SHARESRV_SCHEMA_DIR ": " + ec.message();
  if (files.empty()) return "no schema files in " SHARESRV_SCHEMA_DIR;
  // Directory order is unspecified. Sorting makes the names decide the load order, and the first
  // file that fails ends the load.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (std::string err = RootExec(ReadFile(file.string()), name); !err.empty()) {
      return file.filename().string() + ": " + err;
    }
  }
  return {};
}

std::shared_ptr<db::Pool> FreshSchemaPool(const std::string& name) {
  MysqlServer& server = MysqlServer::Shared();
  std::string err = server.CreateSchemaDatabase(name);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return a
  // pool. The closed pool below lets the caller go on without a null check.
  EXPECT_EQ(err, "") << "cannot make the database " << name;
  auto pool = std::make_shared<db::Pool>(server.Config(name));
  if (!err.empty()) pool->Close();
  return pool;
}

}  // namespace sharesrv::testkit
