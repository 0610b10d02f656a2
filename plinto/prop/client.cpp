/*
 * Sends prop requests over a TCP connection and hands each reply to the thread blocked on it.
 * Request builds a body under a fresh id; Send registers a Pending under that id in a shard,
 * writes to the current socket and waits. Recv looks the id up and delivers the result. Whoever
 * removes a Pending from its shard settles that request, which decides races between reply,
 * timeout and connection loss. After an unrequested close, waiters fail and a timer keeps dialing
 * until a new socket is in place. Free functions at the end share one process-wide client.
 */
#include "plinto/prop/client.h"

#include <boost/asio/post.hpp>
#include <functional>

#include "morvex/util/bufferpool/bufferpool.h"
#include "pkg/task/outside.h"
#include "plinto/prop/console.h"
#include "plinto/prop/request.h"
#include "plinto/protocol/uuid.h"

namespace plinto::prop {
namespace {

namespace asio = boost::asio;

void ApplyDefaults(Config& c) {
  if (c.RequestTimeout <= 0) c.RequestTimeout = DefaultRequestTimeout;
  if (c.RetryConnInterval <= 0) c.RetryConnInterval = DefaultRetryConnInterval;
  if (c.Heartbeat <= 0) c.Heartbeat = DefaultHeartbeatInterval;
  if (c.MaxConcurrentRequests <= 0) c.MaxConcurrentRequests = DefaultMaxConcurrentRequests;
}

}  // namespace

Client::Client(const Config& config)
    : config_(config),
      timeout_(config.RequestTimeout),
      work_(asio::make_work_guard(io_)),
      retry_timer_(io_),
      loop_([this] {
        sharesrv::task::OutsideThread outside("prop client io");
        io_.run();
      }) {}

// Must not run on the loop thread, which cannot join itself. After the join, no handler that
// captured this can still run on that thread.
Client::~Client() {
  Close();
  work_.reset();
  // Close posted the socket's shutdown; let the loop finish it, then stop.
  asio::post(io_, [this] { io_.stop(); });
  loop_.join();
}

errors::Result<std::unique_ptr<Client>> Client::New(Config& config) {
  ApplyDefaults(config);
  std::unique_ptr<Client> c(new Client(config));
  auto [conn, err] = Dial(c->io_, c->config_);
  // Returning here destroys c, whose destructor stops and joins the loop thread already started by
  // the constructor.
  if (err) return {nullptr, err};
  auto sock = c->MakeSocket(std::move(conn));
  {
    std::unique_lock lock(c->mu_);
    c->socket_ = sock;
  }
  sock->Run();
  return {std::move(c), errors::Error()};
}

std::shared_ptr<Socket> Client::MakeSocket(Tcp::socket conn) {
  auto sock = std::make_shared<Socket>(io_, std::move(conn), config_);
  sock->RegisterHandler(MsgIDOpPropReply, [this](Socket&, Message& m) { return Recv(m); });
  sock->SetCloseHandle([this](Socket&, bool by_owner) { OnSocketClosed(by_owner); });
  return sock;
}

// The returned copy keeps the socket alive for the caller even if TryReconnect replaces socket_
// meanwhile.
std::shared_ptr<Socket> Client::CurrentSocket() const {
  std::shared_lock lock(mu_);
  return socket_;
}

Result Client::Action(std::string_view op_type, uint32_t user_id, const PropMap& data,
                      uint8_t options, const std::vector<std::string>& ext) {
  // The request only points at data and ext, which is enough because Request builds the body
  // before it returns. Request also fills in the request id, on its own copy.
  ActionRequest req{op_type, user_id, &data, options, &ext, {}, std::nullopt, {}};
  return Request(MsgIDOpPropWithoutKey, req);
}

Result Client::ActionWithSession(std::string_view op_type, uint32_t user_id, uint32_t hall_id,
                                 std::string_view session, const PropMap& data, uint8_t options,
                                 const std::vector<std::string>& ext) {
  ActionRequest req{op_type, user_id, &data, options, &ext, {}, hall_id, session};
  return Request(MsgIDOpProp, req);
}

Result Client::Request(uint16_t id, const ActionRequest& in) {
  if (IsClosed()) return ClosedResult();
  if (in.data && in.data->size() > MaxOpDataCount) {
    console::Errorf("prop action refused: {} entries, at most {} fit in one request",
                    in.data->size(), MaxOpDataCount);
    return Result{
        -1,
        errors::Errorf("too many prop entries: {}, at most {}", in.data->size(), MaxOpDataCount),
        {},
        true};
  }
  std::string request_id = protocol::GetUUID().Str();
  ActionRequest req = in;
  req.request_id = request_id;
  auto& pool = morvex::bufferpool::DefaultPool();
  auto buf = pool.Get();
  AppendActionBody(*buf, req);
  Message msg = NewMessage(id);
  // The body's storage is lent to msg and moved back after Send, so the pool regains the buffer's
  // contents storage and not just a moved-from object.
  msg.SetBody(std::move(*buf));
  Result r = Send(request_id, msg);
  *buf = std::move(msg.MutableBody());
  pool.Put(std::move(buf));
  return r;
}

// Each asked id starts at 0 and is overwritten by the reply: ids {5, 7, 5} with a reply of {7: 3}
// give {5: 0, 7: 3}. A failed request gives an empty map, so for non-empty ids a caller can tell
// failure from zero values.
PropMap Client::GetOnlineProps(uint32_t user_id, const std::vector<int32_t>& ids) {
  PropMap out;
  if (IsClosed() || ids.empty()) return out;
  for (int32_t id : ids) out[id] = 0;
  Result r = Action("getdata", user_id, out, 1, {});
  if (!r.IsOK()) return {};
  for (const auto& [id, v] : r.Data) out[id] = v;
  return out;
}

Result Client::Send(const std::string& request_id, Message& msg) {
  auto pending = std::make_shared<Pending>();
  Shard& shard = shards_[std::hash<std::string>{}(request_id) % kShards];
  {
    std::lock_guard lock(shard.mu);
    // Registered before sending, since the reply could reach Recv before sock->Send returns and
    // would then find nobody waiting.
    shard.waiting[request_id] = pending;
  }
  // One deadline covers sending and waiting: with a 3 s timeout, a send that takes 1 s leaves 2 s
  // for the reply.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::shared_ptr<Socket> sock = CurrentSocket();
  errors::Error err = sock ? sock->Send(msg, deadline) : ErrClosed;
  if (err) {
    if (Take(request_id)) return Result{-1, err, {}, true};  // never queued
    // Taken by a reply or a loss, which delivers right after taking.
    pending->done.Wait();
    return std::move(pending->result);
  }
  if (pending->done.WaitUntil(deadline)) return std::move(pending->result);
  // Taking the entry back proves that nobody else will deliver, so the timeout stands. If it is
  // gone, a reply or a loss won the race, and its result is returned instead.
  if (Take(request_id)) return Result{-1, ErrTimeout, {}};
  pending->done.Wait();
  return std::move(pending->result);
}

// Lookup and erase happen under one lock, so of several callers with the same id only one gets the
// Pending; the others get null and must not deliver.
std::shared_ptr<Client::Pending> Client::Take(const std::string& request_id) {
  Shard& shard = shards_[std::hash<std::string>{}(request_id) % kShards];
  std::lock_guard lock(shard.mu);
  auto it = shard.waiting.find(request_id);
  if (it == shard.waiting.end()) return nullptr;
  auto p = std::move(it->second);
  shard.waiting.erase(it);
  return p;
}

// Entries are swapped out under the shard lock and delivered after it is released, so delivery
// does not hold up Send or Take. A request registered after its shard was swept still ends by its
// send error or deadline.
void Client::FailAllPending() {
  for (auto& shard : shards_) {
    std::unordered_map<std::string, std::shared_ptr<Pending>> taken;
    {
      std::lock_guard lock(shard.mu);
      taken.swap(shard.waiting);
    }
    for (auto& [id, p] : taken) p->Deliver(LostResult());
  }
}

errors::Error Client::Recv(Message& msg) {
  auto [reply, err] = ParseReply(msg.GetBody());
  if (err) return err;
  auto p = Take(reply.request_id);
  if (!p) return {};  // nobody waits for it any more
  // The id was readable although the rest was not, so the waiter gets the error at once instead of
  // running into its timeout. The error is also returned to the socket's handler.
  if (reply.malformed) {
    p->Deliver(Result{-1, reply.malformed, {}});
    return reply.malformed;
  }
  p->Deliver(std::move(reply.result));
  return {};
}

void Client::OnSocketClosed(bool by_owner) {
  // Decided once, so both uses below agree even if Close runs in between; ScheduleReconnect checks
  // stopped_ again.
  bool reconnect = !by_owner && !stopped_.load();
  if (reconnect) {
    closed_.store(true, std::memory_order_release);
    console::Infof("reconnection...");
  }
  // Marked closed first, so a waiter that wakes here sees the client lost.
  FailAllPending();
  if (reconnect) ScheduleReconnect();
}

void Client::ScheduleReconnect() {
  if (stopped_.load()) return;
  retry_timer_.expires_after(std::chrono::seconds(config_.RetryConnInterval));
  retry_timer_.async_wait([this](const boost::system::error_code& ec) {
    // Cancelling the timer in Close arrives here as an error; stopped_ covers a timer that had
    // already expired by then.
    if (ec || stopped_.load()) return;
    TryReconnect();
  });
}

void Client::TryReconnect() {
  AsyncDial(io_, config_, [this](errors::Error err, Tcp::socket conn) {
    if (stopped_.load()) return;
    if (err) {
      console::Errorf("failed to reconn server: {}", err.Text());
      // There is no limit on attempts: each failed dial arms the timer again until one succeeds or
      // the client is stopped.
      ScheduleReconnect();
      return;
    }
    auto sock = MakeSocket(std::move(conn));
    {
      std::unique_lock lock(mu_);
      // Close sets stopped_ and reads socket_ under this same lock. Either it finds the new socket
      // and closes it, or this check sees stopped_ and drops the connection; without the check, a
      // socket could be installed after Close.
      if (stopped_.load()) return;
      socket_ = sock;
      closed_.store(false, std::memory_order_release);
    }
    sock->Run();
    console::Infof("reconnection successfully");
  });
}

void Client::Close() {
  std::shared_ptr<Socket> sock;
  {
    std::unique_lock lock(mu_);
    stopped_.store(true);
    closed_.store(true, std::memory_order_release);
    sock = socket_;
  }
  if (sock) sock->Close(true);
  // An asio timer must not be used from two threads at once, so the cancel is posted to the loop,
  // where the wait handler runs.
  asio::post(io_, [this] { retry_timer_.cancel(); });
  FailAllPending();
}

namespace {

// The default client lives until the process ends (it is never destroyed
// at exit, when the pools it returns buffers to may already be gone).
std::mutex default_mu;
bool initialized = false;                      // guarded by default_mu
Client* default_owner = nullptr;               // guarded by default_mu
std::atomic<Client*> default_client{nullptr};  // read by Action

}  // namespace

errors::Error InitClient(Config& config) {
  std::lock_guard lock(default_mu);
  if (default_owner) default_owner->Close();
  if (initialized) return {};
  initialized = true;
  auto [c, err] = Client::New(config);
  if (err) return err;
  default_owner = c.release();
  // Pairs with the acquire load in Action, so a thread that sees the pointer also sees the fully
  // built client.
  default_client.store(default_owner, std::memory_order_release);
  return {};
}

Result Action(std::string_view op_type, uint32_t user_id, const PropMap& data, uint8_t options,
              const std::vector<std::string>& ext) {
  // Read without default_mu, so callers do not block while InitClient holds that lock during its
  // dial; until the pointer is stored they get ClosedResult.
  Client* c = default_client.load(std::memory_order_acquire);
  if (!c) return ClosedResult();
  return c->Action(op_type, user_id, data, options, ext);
}

// No Action may be in flight here: clearing the pointer turns new calls away, but a call that
// loaded it earlier would go on using the deleted client.
void ResetDefaultClientForTest() {
  std::lock_guard lock(default_mu);
  default_client.store(nullptr, std::memory_order_release);
  delete default_owner;
  default_owner = nullptr;
  initialized = false;
}

}  // namespace plinto::prop
