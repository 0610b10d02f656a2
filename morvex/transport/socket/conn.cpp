#include "morvex/transport/socket/conn.h"

#include <future>

namespace morvex::socket {

std::string AddrText(const Tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Conn::Conn(Tcp::socket socket)
    : socket_(std::move(socket)), strand_(asio::make_strand(socket_.get_executor())) {
  boost::system::error_code ec;
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = AddrText(ep);
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = AddrText(ep);
  socket_.set_option(Tcp::no_delay(true), ec);
}

Conn::~Conn() {
  for (auto& b : queued_) bufferpool::DefaultPool().Put(std::move(b));
}

void Conn::Start(OnFrame on_frame, OnEnd on_end, OnWriteError on_write_error) {
  on_frame_ = std::move(on_frame);
  on_end_ = std::move(on_end);
  on_write_error_ = std::move(on_write_error);
  asio::dispatch(strand_, [self = shared_from_this()] { self->ReadMore(); });
}

void Conn::ReadMore() {
  auto room = reader_.Prepare(16 * 1024);
  socket_.async_read_some(
      asio::buffer(room.data(), room.size()),
      asio::bind_executor(
          strand_, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (ec) {
              if (self->Closed() || ec == asio::error::operation_aborted) {
                self->Finish(ErrClosed);
              } else if (ec == asio::error::eof) {
                self->Finish(self->reader_.End(morvex::tcp::ErrEndOfStream));
              } else {
                self->Finish(self->reader_.End(errors::New(ec.message())));
              }
              return;
            }
            self->reader_.Commit(n);
            Message msg;
            errors::Error err;
            morvex::tcp::FrameReader::Status st;
            while ((st = self->reader_.Next(msg, err)) == morvex::tcp::FrameReader::kFrame) {
              self->on_frame_(msg);
              if (self->ended_) return;
            }
            if (st == morvex::tcp::FrameReader::kError) {
              self->Finish(err);
              return;
            }
            self->ReadMore();
          }));
}

void Conn::Finish(const errors::Error& why) {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
  boost::system::error_code ec;
  socket_.shutdown(Tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (on_end_) on_end_(why);
  // The callbacks may hold the owner of this connection; let go of them.
  on_frame_ = nullptr;
  on_end_ = nullptr;
  on_write_error_ = nullptr;
}

bool Conn::Send(std::unique_ptr<bufferpool::Buffer> frames) {
  bool kick = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      bufferpool::DefaultPool().Put(std::move(frames));
      return false;
    }
    unsent_bytes_ += frames->size();
    queued_.push_back(std::move(frames));
    if (!writing_) writing_ = kick = true;
  }
  if (kick) asio::post(strand_, [self = shared_from_this()] { self->WriteMore(); });
  return true;
}

Conn::Queued Conn::SendBounded(std::unique_ptr<bufferpool::Buffer>& frames, size_t max_frames,
                               size_t max_bytes, std::chrono::steady_clock::time_point deadline) {
  bool kick = false;
  {
    std::unique_lock lock(mu_);
    auto room = [&] {
      return queued_.size() + writing_count_ < max_frames &&
             (unsent_bytes_ == 0 || unsent_bytes_ + frames->size() <= max_bytes);
    };
    if (!closed_ && !room()) room_.wait_until(lock, deadline, [&] { return closed_ || room(); });
    if (closed_) return Queued::kClosed;
    if (!room()) return Queued::kFull;
    unsent_bytes_ += frames->size();
    queued_.push_back(std::move(frames));
    if (!writing_) writing_ = kick = true;
  }
  if (kick) asio::post(strand_, [self = shared_from_this()] { self->WriteMore(); });
  return Queued::kYes;
}

size_t Conn::UnsentBytes() const {
  std::lock_guard lock(mu_);
  return unsent_bytes_;
}

void Conn::WriteMore() {
  size_t written = 0;
  for (auto& b : inflight_) {
    written += b->size();
    bufferpool::DefaultPool().Put(std::move(b));
  }
  inflight_.clear();
  {
    std::lock_guard lock(mu_);
    writing_count_ = 0;
    unsent_bytes_ -= written;
    if (queued_.empty() || closed_) {
      writing_ = false;
      room_.notify_all();
      return;
    }
    inflight_.swap(queued_);
    writing_count_ = inflight_.size();
  }
  room_.notify_all();
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(inflight_.size());
  for (auto& b : inflight_) bufs.emplace_back(b->data(), b->size());
  asio::async_write(socket_, bufs,
                    asio::bind_executor(
                        strand_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          if (ec) {
                            auto err = self->Closed() ? ErrClosed : errors::New(ec.message());
                            {
                              std::lock_guard lock(self->mu_);
                              self->writing_ = false;
                              self->writing_count_ = 0;
                            }
                            if (self->on_write_error_ && !self->Closed())
                              self->on_write_error_(err);
                            self->Close();
                            return;
                          }
                          self->WriteMore();
                        }));
}

bool Conn::WaitRoom(size_t max, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return room_.wait_until(lock, deadline, [&] {
    return closed_ || queued_.size() + writing_count_ < max;
  }) && !closed_;
}

void Conn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  room_.notify_all();
  asio::dispatch(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.shutdown(Tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
    if (!self->on_end_ && !self->ended_) self->ended_ = true;  // never started
  });
}

bool Conn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

errors::Result<std::shared_ptr<Conn>> Conn::Dial(asio::io_context& io, const std::string& addr,
                                                 std::chrono::steady_clock::time_point deadline) {
  std::promise<errors::Result<std::shared_ptr<Conn>>> result;
  auto got = result.get_future();
  DialAsync(io, addr, deadline,
            [&result](errors::Result<std::shared_ptr<Conn>> r) { result.set_value(std::move(r)); });
  return got.get();
}

void Conn::DialAsync(asio::io_context& io, const std::string& addr,
                     std::chrono::steady_clock::time_point deadline, OnDialed done) {
  auto fail = [&addr](const std::string& why) {
    return errors::Result<std::shared_ptr<Conn>>{nullptr,
                                                 errors::New("dial tcp " + addr + ": " + why)};
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return done(fail("missing port in address"));
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return done(fail("invalid IP address " + host));
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port <= 0 || port > 65535) return done(fail("invalid port"));

  struct State {
    explicit State(asio::io_context& io) : socket(io), timer(io) {}
    Tcp::socket socket;
    asio::steady_timer timer;
    OnDialed done;
    std::string addr;
    bool finished = false;  // strand only

    void Finish(boost::system::error_code ec) {
      finished = true;
      if (ec == asio::error::timed_out) {
        done({nullptr, errors::New("dial tcp " + addr + ": i/o timeout")});
      } else if (ec) {
        done({nullptr, errors::New("dial tcp " + addr + ": " + ec.message())});
      } else {
        done({std::make_shared<Conn>(std::move(socket)), errors::Error{}});
      }
      done = nullptr;
    }
  };
  auto st = std::make_shared<State>(io);
  st->done = std::move(done);
  st->addr = addr;
  auto strand = asio::make_strand(io);
  asio::dispatch(strand, [st, strand, ep = Tcp::endpoint(ip, static_cast<uint16_t>(port)),
                          deadline] {
    st->timer.expires_at(deadline);
    st->timer.async_wait(asio::bind_executor(strand, [st](boost::system::error_code ec) {
      if (ec || st->finished) return;
      boost::system::error_code ignored;
      st->socket.close(ignored);
      st->Finish(asio::error::timed_out);
    }));
    st->socket.async_connect(ep, asio::bind_executor(strand, [st](boost::system::error_code ec) {
                               if (st->finished) return;
                               st->timer.cancel();
                               st->Finish(ec);
                             }));
  });
}

}  // namespace morvex::socket
