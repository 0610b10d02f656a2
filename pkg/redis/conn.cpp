#include "pkg/redis/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/redis/errors.h"
#include "pkg/redis/reply_reader.h"
#include "pkg/task/fd_wait.h"
#include "pkg/task/resolve.h"

namespace sharesrv::redis {
namespace {

struct CommandFree {
  void operator()(char* cmd) const { redisFreeCommand(cmd); }
};

}  // namespace

Conn::Conn(redisContext* ctx, std::chrono::milliseconds timeout) : ctx_(ctx), timeout_(timeout) {
  BuildRepliesInto(ctx_->reader, &slot_);
}

Conn::~Conn() {
  watch_.Reset();  // before the socket closes
  redisFree(ctx_);
}

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const Options& o) {
  std::string host;
  int port = 0;
  if (auto err = SplitAddr(o.addr, host, port)) return {nullptr, err};
  const auto connect_end = Clock::now() + o.dial_timeout;
  // hiredis resolves a host name with a blocking getaddrinfo on the calling
  // thread, a runtime thread here: the name is resolved first (suspending
  // a task), and each address is tried in turn within the dial timeout.
  auto [addrs, resolve_err] = task::Resolve(host, connect_end);
  if (resolve_err) {
    return {nullptr, errors::Errorf("redis: dial {}: {}", o.addr, resolve_err.Text())};
  }
  std::unique_ptr<Conn> c;
  errors::Error last;
  for (const std::string& addr : addrs) {
    redisContext* ctx = redisConnectNonBlock(addr.c_str(), port);
    if (ctx == nullptr) return {nullptr, errors::New("redis: out of memory")};
    c.reset(new Conn(ctx, o.read_timeout));
    if (ctx->err != 0) {
      last = errors::Errorf("redis: dial {}: {}", o.addr, ctx->errstr);
    } else if (auto err = c->AwaitConnected(connect_end)) {
      last = errors::Errorf("redis: dial {}: {}", o.addr, err.Text());
    } else {
      last = {};
      break;
    }
    if (Clock::now() >= connect_end) break;
  }
  if (last) return {nullptr, last};
  redisContext* ctx = c->ctx_;
  if (redisEnableKeepAlive(ctx) != REDIS_OK) {
    return {nullptr, errors::Errorf("redis: dial {}: {}", o.addr, ctx->errstr)};
  }
  if (!o.password.empty()) {
    std::string_view argv[] = {"AUTH", o.password};
    auto [reply, err] = c->Do(argv);
    if (err) return {nullptr, err};
  }
  if (o.db != 0) {
    std::string db = std::to_string(o.db);
    std::string_view argv[] = {"SELECT", db};
    auto [reply, err] = c->Do(argv);
    if (err) return {nullptr, err};
  }
  return {std::move(c), errors::Error()};
}

errors::Error Conn::AwaitConnected(Clock::time_point deadline) {
  if (task::WaitFd(ctx_->fd, task::kWritable, deadline) == 0) {
    broken_ = true;
    return errors::New(std::strerror(ETIMEDOUT));
  }
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  if (::getsockopt(ctx_->fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) {
    broken_ = true;
    return errors::New(std::strerror(so_error));
  }
  return {};
}

Conn::Clock::time_point Conn::WaitEnd(Clock::time_point deadline) const {
  return std::min(Clock::now() + timeout_, deadline);
}

errors::Error Conn::Fail(const errors::Error& cause) {
  broken_ = true;
  return cause;
}

errors::Error Conn::Send(std::span<const std::string_view> argv, Clock::time_point deadline) {
  if (argv.empty()) return errors::New("redis: empty command");
  if (Broken()) return errors::New("redis: connection broken");
  // A few arguments stay on the stack; long vectors (EVAL, multi-key DEL) spill.
  constexpr size_t kInline = 8;
  const char* inline_args[kInline];
  size_t inline_lens[kInline];
  std::vector<const char*> heap_args;
  std::vector<size_t> heap_lens;
  const char** args = inline_args;
  size_t* lens = inline_lens;
  if (argv.size() > kInline) {
    heap_args.resize(argv.size());
    heap_lens.resize(argv.size());
    args = heap_args.data();
    lens = heap_lens.data();
  }
  for (size_t i = 0; i < argv.size(); ++i) {
    args[i] = argv[i].empty() ? "" : argv[i].data();
    lens[i] = argv[i].size();
  }
  char* raw = nullptr;
  int len = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), args, lens);
  if (len < 0) return errors::New("redis: out of memory");
  std::unique_ptr<char, CommandFree> cmd(raw);
  // MSG_NOSIGNAL: a peer that went away yields EPIPE, not a SIGPIPE that
  // would end the process.
  for (size_t off = 0, total = static_cast<size_t>(len); off < total;) {
    ssize_t n = ::send(ctx_->fd, cmd.get() + off, total - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (watch_.Wait(ctx_->fd, task::kWritable, WaitEnd(deadline)) == 0) {
        return Fail(ErrTimeout);
      }
      continue;
    }
    return Fail(errors::Errorf("redis: {}", std::strerror(n < 0 ? errno : EPIPE)));
  }
  return {};
}

errors::Result<bool> Conn::TakeReply(Reply& out) {
  void* raw = nullptr;
  if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) {
    return {false, Fail(errors::Errorf("redis: {}", ctx_->errstr))};
  }
  if (raw == nullptr) return {false, errors::Error()};
  out = std::move(slot_);
  slot_ = Reply{};
  return {true, errors::Error()};
}

errors::Error Conn::ReadAvailable() {
  // On a non-blocking context an empty socket is no error.
  if (redisBufferRead(ctx_) != REDIS_OK) return Fail(errors::Errorf("redis: {}", ctx_->errstr));
  return {};
}

errors::Result<Reply> Conn::Receive(Clock::time_point deadline) {
  Reply out;
  for (;;) {
    auto [got, err] = TakeReply(out);
    if (err) return {Reply{}, err};
    if (got) return {std::move(out), errors::Error()};
    // The reply is rarely there right after sending: wait first, then read.
    if (watch_.Wait(ctx_->fd, task::kReadable, WaitEnd(deadline)) == 0) {
      return {Reply{}, Fail(ErrTimeout)};
    }
    if (auto rerr = ReadAvailable()) return {Reply{}, rerr};
  }
}

errors::Result<Reply> Conn::Do(std::span<const std::string_view> argv, Clock::time_point deadline) {
  // Past this point the command may have reached the server.
  auto unknown = [](const errors::Error& err) {
    return errors::Is(err, ErrTimeout) ? err : errors::Wrap(ErrLostMidCommand, err.Text());
  };
  if (Broken()) return {Reply{}, errors::New("redis: connection broken")};
  // A failed Send broke the connection only when it failed to write.
  if (auto err = Send(argv, deadline)) return {Reply{}, Broken() ? unknown(err) : err};
  auto [out, err] = Receive(deadline);
  if (err) return {Reply{}, unknown(err)};
  if (out.type == Reply::Type::Error) {
    errors::Error server = errors::New(out.str);
    return {std::move(out), server};
  }
  return {std::move(out), errors::Error()};
}

bool Conn::Healthy() const {
  if (Broken()) return false;
  // Nothing is owed on an idle connection: neither bytes read and not yet
  // taken, nor bytes waiting in the socket.
  if (ctx_->reader->pos < ctx_->reader->len) return false;
  char byte;
  ssize_t n = ::recv(ctx_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;  // 0: closed by the server
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace sharesrv::redis
