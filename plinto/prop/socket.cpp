/*
 * Runs one prop connection on an io_context. Senders encode messages into pooled buffers and queue
 * them under q_mu_, and a chain of writes on the loop drains the queue one buffer at a time. Reads
 * gather bytes in rbuf_, decode whole frames and dispatch them by message id, re-arming the
 * silence timer after each read. Close may be called from inside a handler, since the teardown is
 * posted to the loop.
 */
#include "plinto/prop/socket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "pkg/time/clock.h"
#include "plinto/prop/console.h"
#include "plinto/protocol/reader.h"

namespace plinto::prop {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             sharesrv::time::Now().time_since_epoch())
      .count();
}

}  // namespace

Socket::Socket(asio::io_context& io, Tcp::socket conn, const Config& config)
    : io_(io),
      conn_(std::move(conn)),
      timer_(io),
      interval_(
          std::chrono::seconds(config.Heartbeat > 0 ? config.Heartbeat : DefaultHeartbeatInterval)),
      capacity_(config.MaxConcurrentRequests > 0 ? config.MaxConcurrentRequests
                                                 : DefaultMaxConcurrentRequests),
      hb_msg_(NewMessage(MsgIDKeepAlive)),
      start_ms_(NowMs()) {
  error_code ec;
  auto ep = conn_.remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  // Captures a plain this: a shared pointer stored in the socket's own map would keep it alive
  // forever.
  handlers_[MsgIDKeepAlive] = [this](Socket&, Message& m) { return OnEcho(m); };
}

// Pending operations hold a shared pointer, so none is using current_ by now; buffers left unsent
// go back to the pool.
Socket::~Socket() {
  for (auto& b : queue_) morvex::bufferpool::DefaultPool().Put(std::move(b));
  if (current_) morvex::bufferpool::DefaultPool().Put(std::move(current_));
}

// The socket must already be owned by a shared_ptr. Posting makes the timer and the first read
// start on the loop.
void Socket::Run() {
  asio::post(io_, [self = shared_from_this()] {
    self->ArmTimer();
    self->ReadMore();
  });
}

uint32_t Socket::SinceStartMs() {
  int64_t now = NowMs();
  // A clock stepped backwards, or a counter near its 32-bit end, restarts
  // the keep-alive time base.
  if (now < start_ms_ || now - start_ms_ > 4000000000LL) start_ms_ = now;
  return static_cast<uint32_t>(now - start_ms_);
}

// Restarting the timer cannot recall a handler already queued with success; the generation number
// makes such a stale one return.
void Socket::ArmTimer() {
  uint64_t gen = ++timer_gen_;
  timer_.expires_after(interval_);
  timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->timer_gen_ || self->IsClosed()) return;
    self->OnTimer();
  });
}

void Socket::OnTimer() {
  // Leftover bytes mean the peer stopped in the middle of a frame, so a keep-alive would not help.
  if (!rbuf_.empty()) {
    console::Errorf("read timeout inside a frame, remote addr {}", remote_);
    Close();
    return;
  }
  if (sent_.load()) {
    // With a 10-second interval, misses_ at 0 and a silent peer, the keep-alive goes out at 10 s,
    // the first miss counts at 20 s and the socket closes at 30 s.
    if (++misses_ >= MaxKeepAliveMisses) {
      console::Errorf("no keep-alive echo after {} intervals, remote addr {}", misses_, remote_);
      Close();
      return;
    }
  } else {
    Heartbeat();
  }
  ArmTimer();
}

void Socket::Heartbeat() {
  if (sent_.exchange(true)) return;
  uint32_t ts = SinceStartMs();
  std::string body;
  detail::PutLE(body, ts, 4);
  detail::PutLE(body, delay_.load(), 4);
  hb_msg_.SetBody(std::move(body));
  hb_msg_.UnFilled();
  auto buf = morvex::bufferpool::DefaultPool().Get();
  (void)Encode(hb_msg_, *buf);
  // The loop must never wait for room in its own queue.
  if (auto err = Enqueue(std::move(buf), false, {})) {
    // Lets the next timer run try again instead of counting misses for a keep-alive that was never
    // queued.
    sent_.store(false);
    console::Errorf("send heartbeat error: {}", err.Text());
  }
}

errors::Error Socket::OnEcho(Message& msg) {
  if (msg.GetBody().size() < 4) return errors::New("keep-alive echo too short");
  uint32_t t = static_cast<uint32_t>(detail::GetLE(msg.GetBody(), 0, 4));
  // An echo of a keep-alive sent before the time base restarted measures
  // nothing; the last delay stays.
  uint32_t now = SinceStartMs();
  if (now >= t) delay_.store(now - t);
  misses_ = 0;
  sent_.store(false);
  return {};
}

void Socket::ReadMore() {
  conn_.async_read_some(
      asio::buffer(chunk_),
      [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Socket::OnRead(const error_code& ec, size_t n) {
  if (IsClosed()) return;
  if (ec) {
    if (ec == asio::error::eof) {
      console::Warnf("{} closed, remote addr {}", "", remote_);
    } else {
      console::Errorf("failed to reading message: {}, remote addr {}", ec.message(), remote_);
    }
    Close();
    return;
  }
  // A frame may span several reads, so new bytes join what the last read left over.
  rbuf_.append(chunk_.data(), n);
  std::string_view in = rbuf_;
  for (;;) {
    auto [msg, err] = decoder_.Next(in);
    if (err) {
      console::Errorf("{}", err.Text());
      Close();
      return;
    }
    if (!msg) break;
    Dispatch(*msg);
    // A handler may have closed the socket; frames still buffered are then dropped.
    if (IsClosed()) return;
  }
  // The decoder advances in, a view into rbuf_, so erasing must wait until the loop is done. With
  // 50 bytes buffered and 12 left in the view, 38 are removed.
  rbuf_.erase(0, rbuf_.size() - in.size());
  ArmTimer();
  ReadMore();
}

void Socket::Dispatch(Message& msg) {
  auto it = handlers_.find(msg.GetMessageID());
  if (it == handlers_.end()) return;
  // A handler's error is logged and the connection stays open.
  if (auto err = it->second(*this, msg)) console::Errorf("[{}] {}", msg.GetMessageID(), err.Text());
}

errors::Error Socket::Send(Message& msg, std::chrono::steady_clock::time_point deadline) {
  auto buf = morvex::bufferpool::DefaultPool().Get();
  if (auto err = Encode(msg, *buf)) {
    morvex::bufferpool::DefaultPool().Put(std::move(buf));
    return err;
  }
  return Enqueue(std::move(buf), true, deadline);
}

// Takes ownership of buf and returns it to the pool on failure. With wait set it blocks until
// there is room, the deadline passes or the socket closes, so loop code must pass false.
errors::Error Socket::Enqueue(std::unique_ptr<morvex::bufferpool::Buffer> buf, bool wait,
                              std::chrono::steady_clock::time_point deadline) {
  errors::Error err;
  {
    std::unique_lock lock(q_mu_);
    auto ready = [&] { return q_closed_ || queue_.size() < capacity_; };
    if (wait) {
      if (!room_.WaitUntil(lock, deadline, ready)) err = ErrTimeout;
    } else if (!ready()) {
      err = errors::New("send queue full");
    }
    // Closing also satisfies ready, so a woken waiter must tell closure from free room.
    if (!err && q_closed_) err = ErrClosed;
    if (!err) {
      queue_.push_back(std::move(buf));
      // writing_ stays true from this post until the queue is found empty, which keeps a second
      // write from overlapping the first and replacing current_.
      if (!writing_) {
        writing_ = true;
        asio::post(io_, [self = shared_from_this()] { self->StartWrite(); });
      }
      return {};
    }
  }
  morvex::bufferpool::DefaultPool().Put(std::move(buf));
  return err;
}

void Socket::StartWrite() {
  {
    std::lock_guard lock(q_mu_);
    if (q_closed_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    // current_ must hold the buffer until async_write completes, because asio does not copy the
    // data.
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
  room_.NotifyOne();
  asio::async_write(conn_, asio::buffer(*current_),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      morvex::bufferpool::DefaultPool().Put(std::move(self->current_));
                      if (ec) {
                        if (!self->IsClosed()) {
                          console::Errorf("failed to send data: {}", ec.message());
                          self->Close();
                        }
                        std::lock_guard lock(self->q_mu_);
                        self->writing_ = false;
                        return;
                      }
                      self->StartWrite();
                    });
}

void Socket::Close(bool by_owner) {
  // The first call wins, so close_handler_ runs at most once and sees that call's by_owner.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    // Setting the flag under the lock keeps a sender from missing it between its check and its
    // wait.
    std::lock_guard lock(q_mu_);
    q_closed_ = true;
  }
  room_.NotifyAll();
  // Closing conn_ on the loop makes the pending read and write finish with an error, which
  // releases their shared pointers.
  asio::post(io_, [self = shared_from_this(), by_owner] {
    self->timer_.cancel();
    error_code ignored;
    self->conn_.shutdown(Tcp::socket::shutdown_both, ignored);
    self->conn_.close(ignored);
    if (self->close_handler_) self->close_handler_(*self, by_owner);
  });
}

}  // namespace plinto::prop
