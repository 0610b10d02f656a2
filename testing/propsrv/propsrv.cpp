/*
 * Runs a TCP server on loopback that plays the prop service: it decodes requests, records them and
 * answers in the form, order and timing the setters chose. One Asio loop thread does the socket
 * work. Bytes go from Conn::Read through the decoder to OnMessage, which builds the reply frames
 * and writes, delays or parks them. Settings and records are shared with the test's threads under
 * mu, while outside work on connections is posted to the loop.
 */
#include "testing/propsrv/propsrv.h"

#include <zlib.h>

#include <boost/asio.hpp>
#include <deque>
#include <future>
#include <list>

#include "plinto/prop/codec.h"
#include "plinto/prop/pack.h"
#include "plinto/prop/result.h"
#include "plinto/protocol/reader.h"
#include "plinto/protocol/uuid.h"
#include "testing/platform/recent.h"

namespace sharesrv::testing {
namespace {

namespace asio = boost::asio;
namespace prop = plinto::prop;
using asio::ip::tcp;
using boost::system::error_code;

// The text ends at the first NUL. Without one, find gives npos and the whole field is kept.
std::string Trim(std::string_view field) {
  size_t end = field.find('\0');
  return std::string(field.substr(0, end));
}

// Reads in wire order, so a field that is not wanted still has to be read past, as with the 64
// bytes after op_type. The part common to both ids takes 4 + 4 + 3 * 64 + 64 + 64 + 36 + 1 = 365
// bytes; MsgIDOpProp adds 4 + 16, so its entries start at offset 385.
ReceivedAction ParseAction(uint16_t id, const std::string& body) {
  ReceivedAction a;
  a.message_id = id;
  a.body = body;
  plinto::protocol::Reader r(body);
  a.user_id = r.ReadUint32();
  a.count = r.ReadUint32();
  for (int i = 0; i < 3; ++i) a.ext.push_back(Trim(r.ReadBytes(64)));
  a.op_type = Trim(r.ReadBytes(64));
  r.ReadBytes(64);
  a.request_id = std::string(r.ReadBytes(36).substr(0, 32));
  a.options = r.ReadUint8();
  if (id == prop::MsgIDOpProp) {
    a.hall_id = r.ReadUint32();
    a.session = std::string(r.ReadBytes(16));
  }
  // count comes from the request, so the bytes left limit the loop too: a count of 5 with 30 bytes
  // left gives two entries of 12 bytes.
  for (uint32_t i = 0; i < a.count && r.Remaining() >= 12; ++i) {
    int32_t pid = r.ReadInt32();
    int64_t v = r.ReadInt64();
    a.entries.emplace_back(pid, v);
  }
  return a;
}

std::string Compress(const std::string& in) {
  // n goes in as the room available, the worst case for this input, and comes back as the size
  // used, so out is cut to it afterwards.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
            in.size(), 9);
  out.resize(n);
  return out;
}

std::string Frames(uint16_t id, std::string body, ReplyForm form) {
  std::string out;
  if (form == ReplyForm::kCompressed) {
    std::string z = Compress(body);
    prop::MsgHeader h{static_cast<uint16_t>(8 + z.size()),
                      id,
                      0,
                      prop::MsgHeaderFlagFilled | prop::MsgHeaderFlagCompress,
                      0,
                      8};
    h.AppendTo(out);
    return out + z;
  }
  prop::Message msg = prop::NewMessage(id);
  if (form == ReplyForm::kPlain) {
    msg.SetBody(std::move(body));
    (void)prop::Encode(msg, out);
    return out;
  }
  prop::MsgHeader h = prop::NewDefaultMsgHeader(id);
  // Taken before PackBody because sub carries the sizes from before and after packing.
  size_t n = body.size();
  prop::PackBody(body, h);
  prop::MsgSubpackHeader sub{plinto::protocol::GetUUID(), static_cast<uint32_t>(body.size() + 8),
                             static_cast<uint32_t>(n + 8), 0};
  h.Flag |= prop::MsgHeaderFlagPacket;
  // The pieces share one uuid and count Index up from 0; a 40-byte packed body goes out as 16, 16
  // and 8 bytes. Each piece is a header with its own length, the bytes, and then the subpack
  // header at the end.
  for (size_t at = 0; at < body.size(); at += 16, ++sub.Index) {
    size_t c = std::min<size_t>(16, body.size() - at);
    h.Len = static_cast<uint16_t>(8 + c + prop::MsgSubpackLength);
    h.AppendTo(out);
    out.append(body, at, c);
    sub.AppendTo(out);
  }
  return out;
}

}  // namespace

// A reply is 4 + 4 + 36 + 1 = 45 fixed bytes and 20 more per entry, so two entries make 85.
std::string BuildReplyBody(const std::string& request_id, int8_t code,
                           const std::vector<std::pair<int32_t, int64_t>>& entries) {
  std::string out;
  prop::detail::PutLE(out, 0, 4);
  prop::detail::PutLE(out, entries.size(), 4);
  // Cut to 32 characters and padded with NULs to 36, so an id of another length cannot shift the
  // code byte behind it.
  std::string id = request_id.substr(0, 32);
  id.resize(36, '\0');
  out += id;
  out += static_cast<char>(code);
  for (const auto& [pid, v] : entries) {
    prop::detail::PutLE(out, static_cast<uint32_t>(pid), 4);
    prop::detail::PutLE(out, 0, 8);
    prop::detail::PutLE(out, static_cast<uint64_t>(v), 8);
  }
  return out;
}

struct PropServer::Impl {
  // Kept alive by its entry in conns and by the handlers of pending operations, which hold a
  // shared_ptr. Shut drops the entry, and the object goes with its last handler.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Impl* impl, tcp::socket s) : impl(impl), sock(std::move(s)) {}
    Impl* impl;
    tcp::socket sock;
    prop::Decoder dec;
    std::string rbuf;
    std::array<char, 65536> chunk{};
    // asio::buffer only points at the front string, which therefore stays here until its write
    // completes. Pushing at the back of a deque does not move it.
    std::deque<std::string> out;
    bool writing = false;
    bool open = true;

    void Read() {
      sock.async_read_some(asio::buffer(chunk),
                           [self = shared_from_this()](const error_code& ec, size_t n) {
                             if (ec) {
                               self->Shut();
                               return;
                             }
                             self->rbuf.append(self->chunk.data(), n);
                             std::string_view in = self->rbuf;
                             // One read may bring several messages or part of one. Next advances
                             // the view past what it used; no message means more bytes are needed.
                             for (;;) {
                               auto [msg, err] = self->dec.Next(in);
                               if (err) {
                                 self->Shut();
                                 return;
                               }
                               if (!msg) break;
                               self->impl->OnMessage(self, *msg);
                             }
                             // Keeps the unused tail: with 100 bytes buffered and 30 not yet
                             // consumed, the first 70 are erased.
                             self->rbuf.erase(0, self->rbuf.size() - in.size());
                             self->Read();
                           });
    }
    void Write(std::string bytes) {
      if (!open) return;
      out.push_back(std::move(bytes));
      // If a write is pending, its handler picks the new frames up. Two async_write calls at once
      // on a socket could interleave their bytes.
      if (!writing) Flush();
    }
    void Flush() {
      if (out.empty() || !open) {
        writing = false;
        return;
      }
      writing = true;
      asio::async_write(sock, asio::buffer(out.front()),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          self->out.pop_front();
                          if (ec) {
                            self->Shut();
                            return;
                          }
                          self->Flush();
                        });
    }
    void Shut() {
      // Closing makes pending operations fail, and their handlers call Shut again; that second
      // call ends here.
      if (!open) return;
      open = false;
      error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      impl->conns.remove_if([this](const std::shared_ptr<Conn>& c) { return c.get() == this; });
    }
  };

  struct Held {
    // Weak, so a parked reply does not keep a closed connection alive.
    std::weak_ptr<Conn> conn;
    std::string frames;
  };

  // Declared before the acceptor and the timer, which are built on it and must be destroyed before
  // it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread loop;
  std::list<std::shared_ptr<Conn>> conns;  // loop thread only
  std::vector<Held> held;                  // loop thread only
  asio::steady_timer flush_timer{io};      // loop thread only

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  int8_t code = 0;                                                  // guarded by mu
  std::optional<std::vector<std::pair<int32_t, int64_t>>> entries;  // guarded by mu
  std::chrono::milliseconds delay{0};                               // guarded by mu
  bool silent = false;                                              // guarded by mu
  bool echo = true;                                                 // guarded by mu
  size_t batch = 0;                                                 // guarded by mu
  bool hold = false;                                                // guarded by mu
  ReplyForm form = ReplyForm::kPlain;                               // guarded by mu
  std::function<std::string(const ReceivedAction&)> build;          // guarded by mu
  // The last actions and keep-alive bodies and a count of all (a stack
  // serving load for hours holds a fixed amount). Guarded by mu.
  testkit::Recent<ReceivedAction> actions;
  testkit::Recent<std::string> keepalive_bodies;
  int accepted = 0;                                                 // guarded by mu

  // Each accepted socket arms the next accept. Closing the acceptor delivers an error here, which
  // ends the chain.
  void Accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket s) {
      if (ec) return;
      {
        std::lock_guard lock(mu);
        ++accepted;
      }
      changed.notify_all();
      auto c = std::make_shared<Conn>(this, std::move(s));
      conns.push_back(c);
      c->Read();
      Accept();
    });
  }

  // Records first and decides on the reply afterwards, so silenced and held actions are counted
  // too. Hold wins over batch, and batch over delay. Other message ids get neither a record nor an
  // answer.
  void OnMessage(const std::shared_ptr<Conn>& c, prop::Message& msg) {
    uint16_t id = msg.GetMessageID();
    std::unique_lock lock(mu);
    if (id == prop::MsgIDKeepAlive) {
      keepalive_bodies.Add(msg.GetBody());
      bool e = echo;
      lock.unlock();
      changed.notify_all();
      if (e) c->Write(Frames(prop::MsgIDKeepAlive, msg.GetBody(), ReplyForm::kPlain));
      return;
    }
    if (id != prop::MsgIDOpProp && id != prop::MsgIDOpPropWithoutKey) return;
    ReceivedAction a = ParseAction(id, msg.GetBody());
    actions.Add(a);
    bool quiet = silent;
    // build runs with mu held, so it must not call the server's setters or getters, which lock the
    // same mutex. When it is set, code and entries play no part.
    std::string body =
        build ? build(a) : BuildReplyBody(a.request_id, code, entries ? *entries : a.entries);
    std::string frames = Frames(prop::MsgIDOpPropReply, std::move(body), form);
    auto d = delay;
    size_t b = batch;
    bool h = hold;
    lock.unlock();
    changed.notify_all();
    if (quiet) return;
    if (h) {
      held.push_back({c, std::move(frames)});
      return;
    }
    if (b > 0) {
      held.push_back({c, std::move(frames)});
      if (held.size() >= b) {
        FlushHeld();
      } else if (held.size() == 1) {
        // A batch that does not fill goes out 20 ms after its first reply.
        flush_timer.expires_after(std::chrono::milliseconds(20));
        flush_timer.async_wait([this](const error_code& ec) {
          if (!ec) FlushHeld();
        });
      }
      return;
    }
    if (d.count() > 0) {
      // Each reply has its own timer, so delays run side by side. The handler owns the timer,
      // which would otherwise be cancelled on leaving this scope.
      auto t = std::make_shared<asio::steady_timer>(io, d);
      t->async_wait(
          [t, w = std::weak_ptr<Conn>(c), f = std::move(frames)](const error_code& ec) mutable {
            if (ec) return;
            if (auto conn = w.lock()) conn->Write(std::move(f));
          });
      return;
    }
    c->Write(std::move(frames));
  }

  // Sends the newest reply first: requests a, b, c are answered c, b, a, so a client has to match
  // replies by request id, not by order.
  void FlushHeld() {
    flush_timer.cancel();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (auto conn = it->conn.lock()) conn->Write(std::move(it->frames));
    }
    held.clear();
  }

  // Runs f where connection state may be touched without a lock, and waits up to 5 s for it.
  // Calling this from the loop thread would block the very thread that has to run f.
  template <class F>
  void OnLoop(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(5));
  }
};

PropServer::PropServer() : impl_(std::make_unique<Impl>()) {}
PropServer::~PropServer() {
  Stop();
}

errors::Error PropServer::Start(int port) {
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Errorf("listen on 127.0.0.1:{}: {}", port, ec.message());
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run returns at once when it has no work.
  impl_->Accept();
  impl_->loop = std::thread([this] { impl_->io.run(); });
  return {};
}

void PropServer::Stop() {
  // Not joinable means never started or already stopped, so the destructor may follow an explicit
  // Stop.
  if (!impl_->loop.joinable()) return;
  impl_->OnLoop([this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    // Shut removes the connection from the list, so the loop walks a copy.
    auto conns = impl_->conns;
    for (auto& c : conns) c->Shut();
    impl_->held.clear();
    impl_->flush_timer.cancel();
  });
  impl_->io.stop();
  impl_->loop.join();
}

void PropServer::SetCode(int8_t code) {
  std::lock_guard lock(impl_->mu);
  impl_->code = code;
}
// nullopt echoes the request's entries; an empty list answers with none.
void PropServer::SetReplyEntries(std::optional<std::vector<std::pair<int32_t, int64_t>>> entries) {
  std::lock_guard lock(impl_->mu);
  impl_->entries = std::move(entries);
}
void PropServer::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = d;
}
void PropServer::SetSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}
void PropServer::SetEchoKeepAlive(bool echo) {
  std::lock_guard lock(impl_->mu);
  impl_->echo = echo;
}
void PropServer::SetHold(bool hold) {
  std::lock_guard lock(impl_->mu);
  impl_->hold = hold;
}
// Returns without waiting for the flush. Hold stays as it was, so later replies may be parked
// again.
void PropServer::Release() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->FlushHeld(); });
}
void PropServer::SetBatch(size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->batch = n;
}
void PropServer::SetReplyForm(ReplyForm form) {
  std::lock_guard lock(impl_->mu);
  impl_->form = form;
}
void PropServer::SetReplyBody(std::function<std::string(const ReceivedAction&)> build) {
  std::lock_guard lock(impl_->mu);
  impl_->build = std::move(build);
}

void PropServer::CloseConnections() {
  impl_->OnLoop([this] {
    auto conns = impl_->conns;
    for (auto& c : conns) c->Shut();
  });
}

void PropServer::SendRaw(const std::string& bytes) {
  impl_->OnLoop([this, &bytes] {
    for (auto& c : impl_->conns) c->Write(bytes);
  });
}

std::vector<ReceivedAction> PropServer::Actions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->actions.Items();
}
size_t PropServer::ActionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->actions.Total();
}
int PropServer::KeepAlives() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->keepalive_bodies.Total());
}
std::vector<std::string> PropServer::KeepAliveBodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keepalive_bodies.Items();
}
// Counts accepted connections, including those closed since.
int PropServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// pred is called without the lock because getters such as Actions take it. A change between pred
// and the wait could go unnoticed, so each wait is limited to 20 ms before pred is asked again.
// Even a timeout of 0 asks pred once.
bool PropServer::WaitFor(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace sharesrv::testing
