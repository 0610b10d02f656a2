#include "morvex/server.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "morvex/log.h"
#include "morvex/protocol/tcp/frame.h"
#include "morvex/util/escape.h"
#include "morvex/util/localip.h"
#include "pkg/task/class.h"
#include "pkg/waits/request.h"

namespace morvex {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

void WriteOrLog(const Message& msg, Transporter& tr) {
  if (auto err = WriteMessage(msg, tr))
    Errorf("morvex.server.writeMessage: {}", util::EscapeForLog(err.Text()));
}

void WriteErrorResponse(Message& resp, const std::string& text, Transporter& tr) {
  Errorf("morvex.server.writeErrorResponse: server.requestHandle: {}", util::EscapeForLog(text));
  resp.header.Error = text;
  resp.header.Status = StatusError;
  resp.Data.clear();
  WriteOrLog(resp, tr);
}

// What a request read holds in memory until it finishes.
size_t FrameBytes(const Message& m) {
  return tcp::kFixedLength + tcp::HeaderSize(m.header) + m.Data.size();
}

// Connections Close accepts from the backlog at most.
constexpr int kMaxBacklogDrain = 65536;

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// The server's cap on request tasks in flight, shared by its connections.
// A slot freed while connections wait goes straight to the longest waiting
// one, so a connection that keeps reading cannot starve the others.
class Server::Gate final : public socket::Admission {
 public:
  explicit Gate(size_t cap) : cap_(cap) {}

  bool Admit(const std::shared_ptr<socket::Conn>& conn) override {
    std::lock_guard lock(mu_);
    if (running_ < cap_ && waiting_.empty() && short_ == 0) {
      ++running_;
      return true;
    }
    waiting_.push_back(conn);  // at most once per connection: it stops reading
    return false;
  }

  // A frame's task found no stack and waits in the runtime's queue of
  // spawns: until it starts (StackCame), no frame is handed out, as at the
  // cap, so connections stop reading instead of piling requests up there.
  void NoStack() {
    std::lock_guard lock(mu_);
    ++short_;
  }

  void StackCame() {
    std::vector<std::shared_ptr<socket::Conn>> let_in;
    {
      std::lock_guard lock(mu_);
      if (--short_ > 0) return;
      // The slots freed while stacks were short go to the longest waiting.
      while (!waiting_.empty() && running_ < cap_) {
        let_in.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
        ++running_;
      }
    }
    for (auto& c : let_in) c->Admitted();
  }

  void Release() override {
    std::shared_ptr<socket::Conn> next;
    {
      std::lock_guard lock(mu_);
      if (!waiting_.empty() && short_ == 0) {
        next = std::move(waiting_.front());
        waiting_.pop_front();
      } else if (--running_ == 0) {
        idle_.NotifyAll();
      }
    }
    if (next) next->Admitted();
  }

  size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

  // Waits until no slot is taken (true) or `deadline` passes.
  bool WaitIdle(task::Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return idle_.WaitUntil(lock, deadline, [&] { return running_ == 0; });
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  task::CondVar idle_;
  size_t running_ = 0;                                 // guarded by mu_
  size_t short_ = 0;  // guarded by mu_: frames queued for a stack, not started
  std::deque<std::shared_ptr<socket::Conn>> waiting_;  // guarded by mu_
};

errors::Error WriteMessage(const Message& msg, Transporter& tr) {
  auto buf = bufferpool::DefaultPool().Get();
  if (auto err = tcp::AppendFrame(msg, *buf)) {
    bufferpool::DefaultPool().Put(std::move(buf));
    return err;
  }
  if (!tr.Send(std::move(buf))) {
    Errorf("morvex.server.writeMessage: failed to write data: {}", ErrShutdown.Text());
  }
  return {};
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds last) {
  using std::chrono::milliseconds;
  if (last == milliseconds(0)) return milliseconds(5);
  return std::min(last * 2, milliseconds(1000));
}

size_t DefaultMaxTasks() {
  static const size_t cap = std::min(kDefaultMaxTasks, task::StackBudget() / 2);
  return std::max<size_t>(cap, 1);
}

errors::Result<std::unique_ptr<Server>> NewServer(std::string name, ServerOption option) {
  if (option.MaxTasks == 0)
    return {nullptr, errors::New("morvex.NewServer: MaxTasks must be at least 1")};
  return {std::make_unique<Server>(std::move(name), option), errors::Error{}};
}

Server::Server(std::string name, ServerOption option)
    : option_(option),
      own_runtime_(option.Runtime ? nullptr : std::make_unique<task::Runtime>()),
      runtime_(option.Runtime ? option.Runtime : own_runtime_.get()),
      gate_(std::make_shared<Gate>(option.MaxTasks)) {
  info_.Name = std::move(name);
  accept_strand_ = std::make_unique<asio::strand<asio::io_context::executor_type>>(
      asio::make_strand(runtime_->Io()));
  accept_timer_ = std::make_unique<asio::steady_timer>(runtime_->Io());
}

Server::~Server() {
  (void)Close();
  // Nothing on the event loop may call into the server once it is gone:
  // wait for the tasks (however long they take), the accept loop and the
  // connections, which close within their linger time after Close.
  (void)gate_->WaitIdle(task::Clock::time_point::max());
  {
    std::unique_lock lock(mu_);
    cv_.WaitUntil(lock, task::Clock::time_point::max(),
                  [&] { return !accepting_ && conns_.empty(); });
  }
  if (serve_thread_.joinable()) serve_thread_.join();
  // Before the runtime: they belong to its event loop.
  acceptor_.reset();
  accept_timer_.reset();
  accept_strand_.reset();
  own_runtime_.reset();
}

void Server::AddFilter(std::shared_ptr<ServerFilter> filter) {
  filters_.push_back(std::move(filter));
}

errors::Error Server::RegisterErased(void* receiver, std::vector<Entry> methods) {
  const std::string& name = info_.Name;
  if (methods.empty()) {
    return errors::New("morvex.server.Register: type " + name +
                       " has no exported methods of suitable type");
  }
  auto svc = std::make_shared<Service>(Service{name, receiver, {}});
  for (auto& m : methods) {
    std::string mname = m.name;
    if (!svc->methods.emplace(mname, std::move(m)).second) {
      return errors::New("morvex.server.Register: method " + mname + " defined twice");
    }
  }
  std::unique_lock lock(services_mu_);
  if (!services_.emplace(name, std::move(svc)).second) {
    return errors::New("morvex.server.Register: service already defined: " + name);
  }
  return {};
}

errors::Error Server::Serve(const std::string& network, const std::string& addr) {
  RequestHandlerFunc handler = [this](Context& ctx, Message& req, Message& resp, Transporter& tr) {
    HandleRequest(ctx, req, resp, tr);
  };
  ServeFunc serve = [this](const std::string& n, const std::string& a) { return ServeLoop(n, a); };
  for (size_t i = filters_.size(); i-- > 0;) {
    handler = filters_[i]->FilterRequestHandler(std::move(handler));
    serve = filters_[i]->FilterServe(std::move(serve));
  }
  handler_ = std::move(handler);
  auto err = serve(network, addr);
  EndServing(err);
  return err;
}

errors::Error Server::Start(const std::string& network, const std::string& addr) {
  serve_thread_ = std::thread([this, network, addr] { (void)Serve(network, addr); });
  std::unique_lock lock(mu_);
  cv_.WaitUntil(lock, task::Clock::time_point::max(), [&] { return listening_ || serve_ended_; });
  return listening_ ? errors::Error{} : serve_result_;
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return info_.Addr;
}

ServerLoad Server::Load() const {
  std::vector<std::shared_ptr<socket::Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  ServerLoad load;
  load.connections = conns.size();
  load.requests_read = requests_read_.load(std::memory_order_relaxed);
  load.tasks = gate_->Running();
  load.stack_waits = stack_waits_.load(std::memory_order_relaxed);
  for (const auto& c : conns) {
    load.paused_readers += c->ReadPaused() ? 1 : 0;
    load.queued_reply_bytes += c->QueuedBytes();
    load.request_bytes += c->LeasedBytes();
  }
  return load;
}

errors::Error Server::ServeLoop(const std::string& network, const std::string& addr) {
  if (!state_.IsActive()) return {};
  auto colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) {
    return errors::New("serve addr invalid");
  }
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.empty() || host == "0.0.0.0") host = util::GetLocalIPv4();
  if (network != "tcp" && network != "tcp4")
    return errors::New("listen " + network + ": unknown network");
  auto listen_err = [&](const std::string& why) {
    return errors::New("listen tcp " + host + ":" + port + ": " + why);
  };

  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    ip = asio::ip::make_address(host, ec);
    if (ec) return listen_err("invalid IP address");
  }
  int port_num = -1;
  try {
    port_num = port.empty() ? -1 : std::stoi(port);
  } catch (...) {
  }
  if (port_num < 0 || port_num > 65535) return listen_err("invalid port");

  auto acceptor = std::make_unique<Tcp::acceptor>(runtime_->Io());
  Tcp::endpoint ep(ip, static_cast<uint16_t>(port_num));
  if (acceptor->open(ep.protocol(), ec); ec) return listen_err(ec.message());
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor->bind(ep, ec); ec) return listen_err(ec.message());
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec)
    return listen_err(ec.message());
  uint16_t bound = acceptor->local_endpoint(ec).port();
  {
    std::lock_guard lock(mu_);
    info_.Addr = host + ":" + std::to_string(bound);
    info_.Key = info_.Name + "@" + info_.Addr;
  }

  // Listening first: a port in use must never leave a registered address.
  if (auto err = CurrentRegistry()->Register(info_)) {
    acceptor->close(ec);
    return errors::Wrap(err, "failed to register service");
  }
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = !state_.IsActive();
    if (!closing) {
      registered_ = true;
      listening_ = true;
      accepting_ = true;
      acceptor_ = std::move(acceptor);
    }
    cv_.NotifyAll();
  }
  if (closing) {
    (void)CurrentRegistry()->Deregister(info_);
    acceptor->close(ec);
    return ErrShutdown;
  }
  asio::dispatch(*accept_strand_, [this] { Accept(); });

  std::unique_lock lock(mu_);
  cv_.WaitUntil(lock, task::Clock::time_point::max(), [&] { return serve_ended_; });
  return serve_result_;
}

void Server::AcceptDone() {
  std::lock_guard lock(mu_);
  accepting_ = false;
  cv_.NotifyAll();
}

void Server::Accept() {
  // Connections go to the runtime's loops in turn; each request's task
  // then starts on its connection's loop and stays on that thread.
  acceptor_->async_accept(
      runtime_->NextIo(), asio::bind_executor(*accept_strand_, [this](boost::system::error_code ec,
                                                                      Tcp::socket socket) {
        // Accepting goes on while Close waits; it stops when Close drains
        // the backlog and closes the listener.
        if (accept_stopped_) {
          if (!ec) OnAccepted(std::make_shared<socket::Conn>(std::move(socket)));
          EndServing(ErrShutdown);
          AcceptDone();
          return;
        }
        if (ec) {
          if (!TemporaryAcceptError(ec)) {
            EndServing(errors::Wrap(errors::New(ec.message()), "failed to accept connection"));
            AcceptDone();
            return;
          }
          accept_delay_ = NextAcceptDelay(accept_delay_);
          auto ms = accept_delay_.count();
          Errorf("morvex.server.serve: Accept error: {}; retrying in {}", ec.message(),
                 ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
          accept_timer_->expires_after(accept_delay_);
          accept_timer_->async_wait(
              asio::bind_executor(*accept_strand_, [this](boost::system::error_code tec) {
                if (tec || accept_stopped_) {
                  EndServing(ErrShutdown);
                  AcceptDone();
                  return;
                }
                Accept();
              }));
          return;
        }
        OnAccepted(std::make_shared<socket::Conn>(std::move(socket)));
        Accept();
      }));
}

void Server::OnAccepted(std::shared_ptr<socket::Conn> conn) {
  bool shut = false;
  {
    std::lock_guard lock(mu_);
    conns_.insert(conn);
    shut = shutting_down_;  // accepted after Close's last look at conns_
  }
  socket::Conn* raw = conn.get();
  socket::Conn::Limits limits{
      .max_queued_bytes = option_.MaxQueuedReplyBytes,
      .max_leases = option_.MaxRequests,
      .max_leased_bytes = option_.MaxRequestBytes,
      .stall_timeout = option_.WriteStallTimeout,
      .requests_while_unread = option_.MaxRequestsUnread,
      .answers = [this](const Message& m) { return Answers(m.header); },
      .frame_budget = option_.FrameBudget ? option_.FrameBudget : socket::FrameBudget::Process(),
      .frame_read_timeout = option_.FrameReadTimeout,
      .linger = true,  // requests read are answered after reading ends
      .on_closed =
          [this, raw] {
            {
              std::lock_guard lock(mu_);
              conns_.erase(raw->shared_from_this());
              cv_.NotifyAll();
            }
          },
      .admission = gate_,
  };
  conn->Start(
      [this, raw](Message& req) { OnFrame(raw, req); },
      [this, raw](const errors::Error& why) {
        if (errors::Is(why, socket::ErrClosed)) {
          Errorf("morvex.server.serveTransport: connection {} is closed", raw->RemoteAddr());
        } else if (errors::Is(why, socket::ErrFrameTimeout)) {
          Errorf("morvex.server.serveTransport: failed to read request: {} ({}ms)", why.Text(),
                 option_.FrameReadTimeout.count());
        } else if (!errors::Is(why, tcp::ErrEndOfStream)) {
          Errorf("morvex.server.serveTransport: failed to read request: {}", why.Text());
        }
      },
      [this, raw](const errors::Error& why) {
        if (errors::Is(why, socket::ErrWriteStalled)) {
          Errorf("morvex.server.serveTransport: connection {} closed: replies not read for {}ms",
                 raw->RemoteAddr(), option_.WriteStallTimeout.count());
        } else {
          Errorf("morvex.server.writeMessage: failed to write data: {}", why.Text());
        }
      },
      std::move(limits));
  if (shut) conn->Shutdown();
}

// On the connection's strand, with a task slot taken for the frame.
void Server::OnFrame(socket::Conn* conn, Message& req) {
  requests_read_.fetch_add(1, std::memory_order_relaxed);
  Message resp = CloneMessage(req);
  resp.header.Type = MessageTypeResponse;
  if (!state_.IsActive() && req.header.Type != MessageTypeHeartbeat) {
    // The service is closing: never silence, which would leave the peer
    // waiting for its deadline.
    resp.header.Status = StatusError;
    resp.header.Error = ErrShutdown.Text();
    WriteOrLog(resp, *conn);
    gate_->Release();
    return;
  }
  // The lease keeps the connection open for the reply and counts the
  // request against the connection's bounds until it is finished.
  struct Job {
    socket::Conn::Lease lease;
    Message req, resp;
  };
  // Only a method's reply may be larger than its request: heartbeats,
  // errors for what is not served here and requests that ask for no reply
  // answer with at most their own size and stay out of the reply window.
  bool serves = Serves(req.header);
  bool reply = serves && !req.header.MetaIsExist(kIgnoreReplyKey);  // as Answers
  auto job = std::make_shared<Job>(
      Job{conn->Take(FrameBytes(req), reply), std::move(req), std::move(resp)});
  // The task's class is its method: the runtime runs ready tasks, and
  // shared pools serve their waiters, fairly by class, so a burst of one
  // method cannot hold up the others. Only methods served here name a
  // class: the classes' lanes are few, and a peer's made-up names must
  // not take them.
  std::string_view cls = serves ? job->req.header.Method : std::string_view();
  // Made again when the checked spawn refuses it (that copies nothing on
  // the common path).
  auto work = [&, read = std::chrono::steady_clock::now()] {
    return [this, gate = gate_, job, read, serves] {
      // The per-request figures of its method (waits/request.h), from the
      // frame read to the reply handed to the connection.
      std::optional<sharesrv::waits::Request> figures;
      if (serves) figures.emplace(job->req.header.Method, read);
      Context ctx;
      handler_(ctx, job->req, job->resp, job->lease.conn());
      figures.reset();
      job->lease.Release();
      // Close and the destructor wait for this: the server may be gone
      // right after it.
      gate->Release();
    };
  };
  if (auto err = runtime_->TrySpawn(work(), cls); !err) return;
  // No stack: the runtime starts the task when a task gives one back; the
  // gate lets no frame out meanwhile.
  stack_waits_.fetch_add(1, std::memory_order_relaxed);
  gate_->NoStack();
  runtime_->Spawn(
      [gate = gate_, run = work()] {
        gate->StackCame();
        run();
      },
      cls);
}

bool Server::Answers(const Header& h) const {
  return Serves(h) && !h.MetaIsExist(kIgnoreReplyKey);
}

bool Server::Serves(const Header& h) const {
  if (h.Type != MessageTypeRequest) return false;
  std::shared_lock lock(services_mu_);
  auto it = services_.find(h.Service);
  return it != services_.end() && it->second->methods.contains(h.Method);
}

void Server::HandleRequest(Context& ctx, Message& req, Message& resp, Transporter& tr) {
  const Header& h = req.header;
  if (h.Type == MessageTypeHeartbeat) {
    resp.header.Type = MessageTypeHeartbeat;
    WriteOrLog(resp, tr);
    return;
  }
  if (h.Type == MessageTypeFilterError) {
    WriteErrorResponse(resp, h.Error, tr);
    return;
  }
  std::shared_ptr<const Service> svc;
  {
    std::shared_lock lock(services_mu_);
    if (auto it = services_.find(h.Service); it != services_.end()) svc = it->second;
  }
  if (!svc) {
    WriteErrorResponse(resp, "can not find service: " + h.Service, tr);
    return;
  }
  auto m = svc->methods.find(h.Method);
  if (m == svc->methods.end()) {
    WriteErrorResponse(resp, "can not find method: " + h.Method, tr);
    return;
  }
  const Entry* method = &m->second;
  void* receiver = svc->receiver;
  if (!h.Meta.empty()) ctx.meta = h.Meta;
  bool ignore_reply = h.MetaIsExist(kIgnoreReplyKey);
  Invocation out = method->invoke(receiver, ctx, req.Data, !ignore_reply);
  if (out.stage == Invocation::kDecode) {
    WriteErrorResponse(resp, "can not decode request", tr);
    return;
  }
  if (ignore_reply) return;
  if (out.stage != Invocation::kOK) {
    WriteErrorResponse(resp, out.err.Text(), tr);
    return;
  }
  resp.Data = std::move(out.body);
  resp.header.Status = StatusOK;
  // A reply too large for a frame is an encoding failure: answered, not
  // dropped.
  if (auto err = WriteMessage(resp, tr)) WriteErrorResponse(resp, err.Text(), tr);
}

void Server::EndServing(errors::Error why) {
  {
    std::lock_guard lock(mu_);
    if (serve_ended_) return;
    serve_ended_ = true;
    serve_result_ = std::move(why);
    cv_.NotifyAll();
  }
}

errors::Error Server::Close() {
  if (!state_.IsActive()) return {};
  CloseFunc close = [this] { return DoClose(); };
  for (size_t i = filters_.size(); i-- > 0;) close = filters_[i]->FilterClose(std::move(close));
  return close();
}

errors::Error Server::DoClose() {
  bool was_registered = false;
  {
    std::lock_guard lock(mu_);
    if (!state_.ToClosing()) return {};
    was_registered = registered_;
    registered_ = false;
  }
  errors::Error dereg;
  if (was_registered) dereg = CurrentRegistry()->Deregister(info_);

  // The requests in flight finish and their replies reach the sockets,
  // all within CloseWait.
  auto deadline = std::chrono::steady_clock::now() + option_.CloseWait;
  (void)gate_->WaitIdle(deadline);
  size_t unwritten = gate_->Running();
  std::vector<std::shared_ptr<socket::Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  std::vector<bool> written;
  for (const auto& c : conns) {
    written.push_back(c->WaitWritten(deadline));
    if (!written.back()) unwritten += c->QueuedFrames();
  }
  errors::Error drain;
  if (unwritten > 0) {
    drain = errors::Errorf("morvex.server.Close: {} replies not written after {}ms", unwritten,
                           option_.CloseWait.count());
  }

  // The acceptor belongs to the accept strand; a task::Event lets a task
  // wait for it as well as a plain thread. What waits in the backlog is
  // accepted before the listener closes, which would reset it.
  boost::system::error_code listen_ec;
  task::Event closed;
  asio::dispatch(*accept_strand_, [this, &closed, &listen_ec] {
    accept_stopped_ = true;
    if (acceptor_) {
      boost::system::error_code ec;
      acceptor_->non_blocking(true, ec);
      // Bounded by the backlog (somaxconn) and what arrives meanwhile.
      for (int i = 0; i < kMaxBacklogDrain && !ec; ++i) {
        Tcp::socket s(runtime_->NextIo());
        acceptor_->accept(s, ec);
        if (!ec) OnAccepted(std::make_shared<socket::Conn>(std::move(s)));
      }
      acceptor_->close(listen_ec);
    }
    accept_timer_->cancel();
    closed.Set();
  });
  closed.Wait();

  // Connections whose replies are written close the lingering way, after
  // answering the frames already in their sockets, so the peer reads the
  // replies before any reset; the others are given up. Connections
  // accepted while Close waited are shut down the same way.
  std::vector<std::shared_ptr<socket::Conn>> now;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    now.assign(conns_.begin(), conns_.end());
  }
  std::set<socket::Conn*> given_up;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!written[i]) {
      given_up.insert(conns[i].get());
      conns[i]->Close();
    }
  }
  for (const auto& c : now) {
    if (!given_up.contains(c.get())) c->Shutdown();
  }
  {
    std::unique_lock lock(services_mu_);
    services_.clear();
  }
  state_.ToClosed();
  EndServing(ErrShutdown);

  errors::Error listen_err = listen_ec ? errors::New(listen_ec.message()) : errors::Error{};
  errors::Error result =
      dereg && listen_err ? errors::Wrap(listen_err, dereg.Text()) : (dereg ? dereg : listen_err);
  if (drain) result = result ? errors::Wrap(drain, result.Text()) : drain;
  return result;
}

}  // namespace morvex
