#include "morvex/client.h"

#include <condition_variable>

#include "morvex/errors.h"
#include "morvex/registry.h"
#include "pkg/waits/waits.h"

namespace morvex {

namespace asio = boost::asio;

namespace {
constexpr errors::Node kOnEventLoop{
    "morvex.client: cannot wait on an event-loop thread of the client"};
constinit const errors::Error ErrOnEventLoop{&kOnEventLoop};
}  // namespace
using Clock = std::chrono::steady_clock;

// One instance's connection: a placeholder while its first dial runs, then
// ready (or failed) for good.
struct Client::Entry {
  enum State { kDialing, kReady, kFailed };

  std::string key;
  std::mutex mu;
  std::condition_variable cv;
  State state = kDialing;  // guarded by mu
  std::shared_ptr<BaseClient> bc;
  CallFunc call;
  GoFunc go;

  // The state once the dial ended, or kDialing when `deadline` came first.
  State Wait(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, deadline, [&] { return state != kDialing; });
    return state;
  }
  void Finish(State s) {
    {
      std::lock_guard lock(mu);
      state = s;
    }
    cv.notify_all();
  }
};

Client::Client(ClientOption option, std::shared_ptr<Balancer> balancer)
    : option_(option.Resolved()),
      balancer_(balancer ? std::move(balancer) : DefaultBalancer()),
      work_(asio::make_work_guard(io_)) {
  for (size_t i = 0; i < option_.IOThreads; ++i) io_threads_.emplace_back([this] { io_.run(); });
}

Client::~Client() {
  Close();
  work_.reset();
  for (auto& t : io_threads_) t.join();
}

void Client::AddFilter(std::shared_ptr<ClientFilter> filter) {
  std::lock_guard lock(mu_);
  filters_.push_back(std::move(filter));
}

CallResult Client::CallBody(const Context& ctx, std::string_view service_method, Body arg,
                            Body reply) {
  if (io_.get_executor().running_in_this_thread()) return {ErrOnEventLoop, false};
  sharesrv::waits::Timer timer(sharesrv::waits::Kind::kRPC);
  auto dial_deadline = ctx.deadline.value_or(Clock::now() + option_.DialTimeout);
  auto [entry, err] = SelectClient(ctx, service_method, dial_deadline);
  if (err) return {err, false};
  CallResult r = entry->call(ctx, service_method, arg, reply);
  if (r.err && !r.service_error) Drop(entry->key, entry);
  return r;
}

errors::Result<std::shared_ptr<Call>> Client::GoBody(const Context& ctx,
                                                     std::string_view service_method, Body arg,
                                                     Body reply, std::shared_ptr<void> keep,
                                                     DoneFunc done) {
  auto [entry, err] = SelectClient(ctx, service_method, Clock::now() + option_.DialTimeout);
  if (err) return {nullptr, err};
  return {entry->go(ctx, service_method, arg, reply, std::move(keep), std::move(done)),
          errors::Error{}};
}

errors::Result<std::shared_ptr<Client::Entry>> Client::SelectClient(
    const Context& ctx, std::string_view service_method, Clock::time_point dial_deadline) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, ErrShutdown};
  }
  auto dot = service_method.rfind('.');
  if (dot == std::string_view::npos) {
    return {nullptr, errors::New("morvex.client.selectClient: service.method request ill-formed: " +
                                 std::string(service_method))};
  }
  auto services = ThreadRegistry().GetServices(std::string(service_method.substr(0, dot)));
  auto [info, err] = balancer_->Next(ctx, services, service_method);
  if (err) return {nullptr, err};
  return GetClient(info, dial_deadline);
}

errors::Result<std::shared_ptr<Client::Entry>> Client::GetClient(const ServiceInfo& info,
                                                                 Clock::time_point dial_deadline) {
  const std::string& key = info.Key.empty() ? info.Name + "@" + info.Addr : info.Key;
  std::shared_ptr<Entry> found;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, ErrShutdown};
    if (auto it = clients_.find(key); it != clients_.end()) found = it->second;
  }
  // A completion callback may start the next call on an event-loop thread;
  // it may use a ready connection but never wait for a dial there, since the
  // dial needs that very thread.
  bool on_loop = io_.get_executor().running_in_this_thread();
  if (found && on_loop) {
    if (found->Wait(Clock::time_point{}) == Entry::kReady && !found->bc->IsShutdown())
      return {found, errors::Error{}};
    return {nullptr, ErrOnEventLoop};
  }
  if (on_loop) return {nullptr, ErrOnEventLoop};
  if (found) {
    auto st = found->Wait(dial_deadline);
    if (st == Entry::kDialing) return {nullptr, ErrClientRequestTimeout};
    if (st == Entry::kReady && !found->bc->IsShutdown()) return {found, errors::Error{}};
    Drop(key, found);
  }

  auto mine = std::make_shared<Entry>();
  mine->key = key;
  std::shared_ptr<Entry> other;
  std::vector<std::shared_ptr<ClientFilter>> filters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, ErrShutdown};
    auto [it, inserted] = clients_.emplace(key, mine);
    if (!inserted) other = it->second;
    filters = filters_;
  }
  if (other) {
    auto st = other->Wait(dial_deadline);
    if (st == Entry::kDialing) return {nullptr, ErrClientRequestTimeout};
    if (st == Entry::kReady && !other->bc->IsShutdown()) return {other, errors::Error{}};
    return {nullptr, errors::New("failed to create base client")};
  }

  auto [bc, err] = BaseClient::Dial(io_, info.Addr, option_, dial_deadline);
  if (err) {
    {
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(key); it != clients_.end() && it->second == mine)
        clients_.erase(it);
    }
    mine->Finish(Entry::kFailed);
    return {nullptr, errors::Wrap(err, "failed to create base client")};
  }
  CallFunc call = [bc = bc](const Context& ctx, std::string_view sm, Body arg, Body reply) {
    return bc->Call(ctx, sm, arg, reply);
  };
  GoFunc go = [bc = bc](const Context& ctx, std::string_view sm, Body arg, Body reply,
                        std::shared_ptr<void> keep, DoneFunc done) {
    return bc->Go(ctx, sm, arg, reply, std::move(keep), std::move(done));
  };
  for (size_t i = filters.size(); i-- > 0;) {
    call = filters[i]->FilterCall(std::move(call));
    go = filters[i]->FilterGo(std::move(go));
  }
  mine->bc = bc;
  mine->call = std::move(call);
  mine->go = std::move(go);
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  mine->Finish(Entry::kReady);
  if (closed) {
    (void)bc->Close();
    return {nullptr, ErrShutdown};
  }
  return {mine, errors::Error{}};
}

void Client::Drop(const std::string& key, const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mu_);
    // Only when it is still the one that failed: a newer connection stays.
    if (auto it = clients_.find(key); it != clients_.end() && it->second == entry)
      clients_.erase(it);
  }
  if (entry->bc) (void)entry->bc->Close();
}

void Client::Close() {
  std::map<std::string, std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    entries.swap(clients_);
  }
  for (auto& [key, e] : entries) {
    if (e->Wait(Clock::now() + option_.DialTimeout) == Entry::kReady) (void)e->bc->Close();
  }
  CurrentRegistry()->Stop();
}

}  // namespace morvex
