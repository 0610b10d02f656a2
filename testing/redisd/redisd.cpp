/*
 * Runs a private redis-server as a child process and talks to it through hiredis. Start makes the
 * folder and password, then writes a config and launches the server for each port it tries;
 * Restart launches again from the config already on disk. Launch counts the server as up when
 * Command gets PONG, and Command refuses to run unless ok_ is set, so that flag ties starting,
 * stopping and querying together. Replies are flattened to text, which KillClients and Subscribers
 * parse back into numbers.
 */
#include "testing/redisd/redisd.h"

#include <hiredis/hiredis.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "testing/harness/shared_server.h"

namespace sharesrv::testkit {
namespace {

using ContextPtr = std::unique_ptr<redisContext, decltype(&redisFree)>;
using ReplyPtr = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// Gives n hex digits, each worth 4 random bits. They need no escaping inside the quoted
// requirepass setting.
std::string RandomHex(size_t n) {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kDigits[rd() % 16];
  return out;
}

// Lengths travel beside the pointers, so arguments may hold spaces or zero bytes. The pointers
// refer into `argv`, which must stay unchanged during the call. The result is null when the
// connection fails; the reason is then in the context.
ReplyPtr Run(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  void* r = redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data());
  return ReplyPtr(static_cast<redisReply*>(r), freeReplyObject);
}

// Appends to `out` and calls itself for array elements, so nested arrays come out flat: ["a", 2]
// gives "a\n2". `r` must not be null; a nil reply adds nothing.
void Format(const redisReply* r, std::string& out) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.append(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out += "(error) ";
      out.append(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out += std::to_string(r->integer);
      break;
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += '\n';
        Format(r->element[i], out);
      }
      break;
    default:
      break;
  }
}

}  // namespace

std::string RedisServer::Addr() const {
  return host_ + ":" + std::to_string(port_);
}

bool RedisServer::Start(int port) {
  // A running server is kept as it is, and `port` is then ignored.
  if (ok_) return true;
  if (FindProgram("redis-server").empty()) {
    error_ = "redis-server not found";
    return false;
  }
  dir_ = owned_dir_.Make("sharesrv-redis-");
  if (dir_.empty()) {
    error_ = "cannot make a data folder";
    return false;
  }
  owner_ = ::getpid();
  password_ = "pw-" + RandomHex(16);
  // A free port can be taken by someone else before the server binds it;
  // such a start is tried again on another port.
  for (int attempt = 1;; ++attempt) {
    // The requested port is tried on the first attempt only; attempts 2 and 3 take free ones.
    port_ = attempt == 1 && port > 0 ? port : FreePort();
    if (!WriteConfig()) return false;
    // Drops the log of the previous attempt, since error_ quotes this file and the retry decision
    // below searches that text.
    std::filesystem::remove(dir_ + "/redis.log");
    if (Launch()) return true;
    if (attempt >= 3 || error_.find("Address already in use") == std::string::npos) return false;
  }
}

bool RedisServer::WriteConfig() {
  // The settings go into a file so that the password stays off the command line.
  std::ofstream conf(dir_ + "/redis.conf", std::ios::trunc);
  conf << "bind " << host_ << "\n"
       << "port " << port_ << "\n"
       << "requirepass \"" << password_ << "\"\n"
       << "save \"\"\n"
       << "appendonly no\n"
       << "daemonize no\n"
       << "dir \"" << dir_ << "\"\n"
       << "logfile \"\"\n";
  // Closing flushes the buffered text, so a failed write shows in the stream state tested next.
  conf.close();
  if (!conf) error_ = "cannot write redis.conf";
  return static_cast<bool>(conf);
}

bool RedisServer::Launch() {
  std::string program = FindProgram("redis-server");
  std::string log_file = dir_ + "/redis.log";
  if (!proc_.Start({program, dir_ + "/redis.conf"}, log_file)) {
    error_ = "cannot start redis-server";
    return false;
  }
  // Serving, not merely listening: wait for PONG, and give up at once when
  // the server exits (a port someone else took).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (!proc_.Running()) {
      error_ = "redis-server exited during start: " + ReadFile(log_file);
      return false;
    }
    // Command answers with an error while ok_ is false, so the flag is raised for the probe and
    // lowered again unless PONG came back.
    ok_ = true;
    if (Command({"PING"}) == "PONG") return true;
    ok_ = false;
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "redis-server did not answer PING: " + ReadFile(log_file);
      proc_.Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void RedisServer::Stop() {
  ok_ = false;
  proc_.Stop();
  // A forked copy (a death test's child) leaves the folder to its parent.
  owned_dir_.Remove();
  dir_.clear();
}

bool RedisServer::Restart() {
  // The folder name is empty before the first Start and after Stop, when there is no config to
  // launch from.
  if (dir_.empty()) return false;
  proc_.Stop();
  ok_ = false;
  return Launch();
}

std::string RedisServer::Command(const std::vector<std::string>& argv) const {
  if (!ok_) return "(error) server not running";
  // Five seconds bound the connect and each later read or write, so a paused server yields an
  // "(error)" text instead of blocking the test forever.
  timeval tv{5, 0};
  ContextPtr c(redisConnectWithTimeout(host_.c_str(), port_, tv), redisFree);
  if (!c || c->err) return "(error) connect: " + std::string(c ? c->errstr : "out of memory");
  redisSetTimeout(c.get(), tv);
  ReplyPtr auth = Run(c.get(), {"AUTH", password_});
  if (!auth) return "(error) auth: " + std::string(c->errstr);
  if (auth->type == REDIS_REPLY_ERROR) return "(error) auth: " + std::string(auth->str, auth->len);
  ReplyPtr r = Run(c.get(), argv);
  if (!r) return "(error) " + std::string(c->errstr);
  std::string out;
  Format(r.get(), out);
  return out;
}

int RedisServer::KillClients(const std::string& type) const {
  std::string r = Command({"CLIENT", "KILL", "TYPE", type});
  // An error text would make stoi throw, so it is turned into -1 first.
  if (r.empty() || r.starts_with("(error)")) return -1;
  return std::stoi(r);
}

int RedisServer::Subscribers(const std::string& channel) const {
  std::string r = Command({"PUBSUB", "NUMSUB", channel});
  // The reply is the channel name and its count on separate lines, such as "news\n2". Searching
  // from the end finds the count even if the name holds a newline; an error text without a newline
  // gives -1.
  auto nl = r.rfind('\n');
  if (nl == std::string::npos) return -1;
  return std::stoi(r.substr(nl + 1));
}

RedisServer& RedisServer::Shared() {
  return SharedServer<RedisServer>("redis-server");
}

}  // namespace sharesrv::testkit
