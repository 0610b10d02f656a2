#include "pkg/redis/conn.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/redis/errors.h"

namespace sharesrv::redis {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

sigset_t PipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool PipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  sigset_t set = PipeSet();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  was_pending_ = PipePending();
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_ && PipePending()) {
    sigset_t set = PipeSet();
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const Options& o) {
  std::string host;
  int port = 0;
  if (auto err = SplitAddr(o.addr, host, port)) return {nullptr, err};
  redisContext* ctx = redisConnectWithTimeout(host.c_str(), port, ToTimeval(o.dial_timeout));
  if (ctx == nullptr) return {nullptr, errors::New("redis: out of memory")};
  std::unique_ptr<Conn> c(new Conn(ctx));
  if (ctx->err != 0) {
    return {nullptr, errors::Errorf("redis: dial {}: {}", o.addr, ctx->errstr)};
  }
  if (redisSetTimeout(ctx, ToTimeval(o.read_timeout)) != REDIS_OK ||
      redisEnableKeepAlive(ctx) != REDIS_OK) {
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

Conn::~Conn() {
  redisFree(ctx_);
}

errors::Error Conn::IoError() const {
  if (ctx_->err == 0) return errors::New("redis: connection broken");
  // hiredis reports a socket time-out as the text of EAGAIN.
  if (ctx_->err == REDIS_ERR_IO && std::strcmp(ctx_->errstr, std::strerror(EAGAIN)) == 0) {
    return ErrTimeout;
  }
  return errors::Errorf("redis: {}", ctx_->errstr);
}

bool Conn::SetTimeout(std::chrono::milliseconds d) {
  if (redisSetTimeout(ctx_, ToTimeval(d)) == REDIS_OK) return true;
  broken_ = true;
  return false;
}

errors::Result<Reply> Conn::Do(std::span<const std::string_view> argv) {
  if (argv.empty()) return {Reply{}, errors::New("redis: empty command")};
  if (Broken()) return {Reply{}, IoError()};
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
  redisReply* raw = nullptr;
  {
    SigpipeGuard guard;
    raw =
        static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), args, lens));
  }
  if (raw == nullptr) {
    broken_ = true;
    // The command may have reached the server before the failure.
    errors::Error err = IoError();
    if (err == ErrTimeout) return {Reply{}, err};
    return {Reply{}, errors::Wrap(ErrLostMidCommand, err.Text())};
  }
  Reply out = Convert(raw);
  freeReplyObject(raw);
  if (out.type == Reply::Type::Error) {
    errors::Error err = errors::New(out.str);
    return {std::move(out), err};
  }
  return {std::move(out), errors::Error()};
}

bool Conn::Healthy() const {
  if (Broken()) return false;
  char byte;
  ssize_t n = ::recv(ctx_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;  // closed by the server
  if (n > 0) return false;   // nothing is owed on an idle connection
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace sharesrv::redis
