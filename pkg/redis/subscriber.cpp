/*
 * Keeps a set of channels subscribed and passes their messages to a handler. Start makes the first
 * connection on the caller's thread, so that an early failure reaches the caller, and then hands
 * it to Run on a new thread. Run alternates between Pump, which reads until the connection fails,
 * and Connect after a pause. Close sets closing_ and then writes wake_fd_, which both Pump and
 * Pause poll, so the thread leaves those waits at once.
 */
#include "pkg/redis/subscriber.h"

#include <fmt/ranges.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include "pkg/log/log.h"
#include "pkg/redis/conn.h"
#include "pkg/task/outside.h"

namespace sharesrv::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstPause = 100ms;
constexpr std::chrono::milliseconds kMaxPause = 5s;

// The view points into `r` and is good only until that reply changes. Other types give an empty
// text, so comparing with a keyword simply fails.
std::string_view Text(const Reply& r) {
  if (r.type != Reply::Type::String && r.type != Reply::Type::Status) return {};
  return r.str;
}

}  // namespace

Subscriber::Subscriber(const Options& o, std::vector<std::string> channels, MessageHandler handler,
                       ResubscribeHandler on_resubscribed)
    : opts_(o),
      channels_(std::move(channels)),
      channel_list_(fmt::format("{}", fmt::join(channels_, ","))),
      handler_(std::move(handler)),
      on_resubscribed_(std::move(on_resubscribed)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

errors::Result<std::unique_ptr<Subscriber>> Subscriber::Start(const Options& o,
                                                              std::vector<std::string> channels,
                                                              MessageHandler handler,
                                                              ResubscribeHandler on_resubscribed) {
  if (channels.empty()) return {nullptr, errors::New("redis: no channels to subscribe")};
  if (!handler) return {nullptr, errors::New("redis: no message handler")};
  std::unique_ptr<Subscriber> s(
      new Subscriber(o, std::move(channels), std::move(handler), std::move(on_resubscribed)));
  if (s->wake_fd_ < 0) return {nullptr, errors::Errorf("redis: eventfd: {}", std::strerror(errno))};
  auto [conn, err] = s->Connect();
  if (err) return {nullptr, err};
  s->subscriptions_ = 1;
  try {
    s->thread_ =
        std::thread([self = s.get(), c = std::move(conn)]() mutable { self->Run(std::move(c)); });
  } catch (const std::system_error& e) {
    return {nullptr, errors::Errorf("redis: cannot start the subscriber thread: {}", e.what())};
  }
  return {std::move(s), errors::Error()};
}

Subscriber::~Subscriber() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Subscriber::Close() {
  // The flag goes first, so a thread woken by the write already finds it set. Nothing reads the
  // eventfd, so it stays readable and later polls return at once too.
  closing_.store(true, std::memory_order_release);
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof(one));
  // A thread cannot join itself; Run ends on its own once the handler has returned.
  if (thread_.get_id() == std::this_thread::get_id()) return;  // from the handler
  std::lock_guard lk(close_mu_);
  if (thread_.joinable()) thread_.join();
}

errors::Result<std::unique_ptr<Conn>> Subscriber::Connect() {
  auto [conn, err] = Conn::Dial(opts_);
  if (err) return {nullptr, err};
  std::vector<std::string_view> argv;
  argv.reserve(channels_.size() + 1);
  argv.push_back("SUBSCRIBE");
  argv.insert(argv.end(), channels_.begin(), channels_.end());
  if (auto e = conn->Send(argv)) return {nullptr, e};
  // One confirmation per channel, back to back.
  for (size_t i = 0; i < channels_.size(); ++i) {
    auto [r, rerr] = conn->Receive();
    // Looked at before `rerr` so that a refusal is reported with the server's own text.
    if (r.type == Reply::Type::Error) return {nullptr, errors::New(r.str)};
    if (rerr) return {nullptr, rerr};
    if (r.type != Reply::Type::Array || r.elements.empty() || Text(r.elements[0]) != "subscribe") {
      return {nullptr, errors::New("redis: unexpected reply to SUBSCRIBE")};
    }
  }
  return {std::move(conn), errors::Error()};
}

bool Subscriber::Pause(std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  // Loops because poll() may return early, on a signal for instance; the remaining time is worked
  // out afresh from `until`.
  while (!Closing()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) break;
    pollfd pfd{wake_fd_, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return Closing();
}

void Subscriber::Run(std::unique_ptr<Conn> conn) {
  task::OutsideThread outside("redis subscriber");
  auto pause = kFirstPause;
  while (!Closing()) {
    if (!conn) {
      // A lost connection also waits here before the first retry, so a server that accepts and
      // then drops at once isn't dialled in a tight loop.
      if (Pause(pause)) break;
      auto [c, err] = Connect();
      if (err) {
        // Failed attempts stretch the wait from 100 ms to 200, 400, 800, 1600, 3200 and then 5000,
        // as 6400 is capped.
        pause = std::min(pause * 2, kMaxPause);
        log::Warnw("redis re-subscribe failed", "addr", opts_.addr, "channels", channel_list_,
                   "retry_in", pause, "error", err);
        continue;
      }
      conn = std::move(c);
      pause = kFirstPause;
      subscriptions_.fetch_add(1);
      log::Infow("redis re-subscribed", "addr", opts_.addr, "channels", channel_list_);
      if (on_resubscribed_) {
        // An exception leaving the thread's function would end the process.
        try {
          on_resubscribed_();
        } catch (const std::exception& e) {
          log::Errorw("redis re-subscribe handler failed", "channels", channel_list_, "error",
                      e.what());
        }
      }
    }
    errors::Error err = Pump(*conn);
    conn.reset();
    if (Closing()) break;
    log::Warnw("redis subscription lost", "addr", opts_.addr, "channels", channel_list_, "error",
               err);
  }
}

errors::Error Subscriber::Pump(Conn& conn) {
  auto ping_due = Clock::now() + opts_.health_check;
  // Empty while no PING is outstanding; once set, it replaces ping_due as the time to wake.
  std::optional<Clock::time_point> pong_due;
  Reply r;
  for (;;) {
    // Deliver every reply already read before waiting again.
    for (;;) {
      // Has to come before poll(): replies already in the reader's buffer don't make the socket
      // readable again, so they would sit there until more arrived.
      auto [got, err] = conn.TakeReply(r);
      if (err) return err;
      if (!got) break;
      if (r.type == Reply::Type::Error) return errors::New(r.str);
      if (r.type == Reply::Type::Array && r.elements.size() == 3 &&
          Text(r.elements[0]) == "message") {
        std::string_view channel = Text(r.elements[1]);
        std::string_view payload = Text(r.elements[2]);
        try {
          handler_(channel, payload);
        } catch (const std::exception& e) {
          log::Errorw("redis message handler failed", "channel", channel, "error", e.what());
        } catch (...) {
          log::Errorw("redis message handler failed", "channel", channel);
        }
        if (Closing()) return {};
      }
      // Confirmations and PING answers need nothing.
    }

    auto now = Clock::now();
    auto due = pong_due ? *pong_due : ping_due;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
    if (wait < 0ms) wait = 0ms;
    pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The cap keeps the count within int. With a health_check of 90 s, the poll ends at 60 s, the
    // check of `due` below goes round, and the next one waits 30 s.
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("redis: poll: {}", std::strerror(errno));
    }
    if (fds[1].revents != 0 || Closing()) return {};
    if (fds[0].revents != 0) {
      if (auto err = conn.ReadAvailable()) return err;
      // Anything heard shows the connection alive.
      ping_due = Clock::now() + opts_.health_check;
      // A message does as well here as the answer to PING, so a late answer behind steady traffic
      // is no failure.
      pong_due.reset();
      continue;
    }
    if (Clock::now() < due) continue;
    // Reached only when `due` has passed in silence: with pong_due set the PING went unanswered,
    // otherwise it is time to send one.
    if (pong_due) return errors::New("redis: no answer to PING on the subscription");
    std::string_view ping[] = {"PING"};
    if (auto err = conn.Send(ping)) return err;
    pong_due = Clock::now() + opts_.read_timeout;
  }
}

}  // namespace sharesrv::redis
