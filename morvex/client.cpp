#include "morvex/client.h"

#include "morvex/errors.h"
#include "morvex/registry.h"
#include "pkg/task/outside.h"
#include "pkg/task/sync.h"
#include "pkg/task/task.h"
#include "pkg/waits/waits.h"

namespace morvex {

namespace asio = boost::asio;

namespace {
constexpr errors::Node kOnEventLoop{
    "morvex.client: cannot wait on an event-loop thread of the client"};
constinit const errors::Error ErrOnEventLoop{&kOnEventLoop};

// A plain handler on the client's event loop (a DoneFunc) must never wait:
// the dial or reply it would wait for may need that very thread. A task
// may wait wherever it runs, since it suspends and frees the thread.
bool MustNotWait(boost::asio::io_context& io) {
  return !sharesrv::task::InTask() && io.get_executor().running_in_this_thread();
}
}  // namespace
using Clock = std::chrono::steady_clock;

// One instance's connection: a placeholder while its first dial runs, then
// ready (or failed) for good. Waiting for the dial suspends a task and
// blocks a plain thread; the dial's end, on an event-loop thread, only
// wakes the waiters.
struct Client::Entry {
  enum State { kDialing, kReady, kFailed };

  Key key;
  Clock::time_point dial_started;
  std::mutex mu;
  sharesrv::task::Event dialled;  // set once state leaves kDialing
  State state = kDialing;         // guarded by mu
  errors::Error dial_err;         // guarded by mu: why the dial failed
  std::shared_ptr<BaseClient> bc;
  CallFunc call;
  GoFunc go;

  // The state once the dial ended, or kDialing when `deadline` came first.
  State Wait(Clock::time_point deadline) {
    (void)dialled.WaitUntil(deadline);
    std::lock_guard lock(mu);
    return state;
  }
  // The state now, without waiting.
  State Peek() {
    std::lock_guard lock(mu);
    return state;
  }
  errors::Error DialError() {
    std::lock_guard lock(mu);
    return dial_err;
  }
  void Finish(State s, errors::Error err = {}) {
    {
      std::lock_guard lock(mu);
      state = s;
      dial_err = std::move(err);
    }
    dialled.Set();
  }
};

Client::Client(ClientOption option, std::shared_ptr<Balancer> balancer)
    : option_(option.Resolved()), balancer_(balancer ? std::move(balancer) : DefaultBalancer()) {
  if (option_.Runtime != nullptr) return;
  work_.emplace(asio::make_work_guard(own_io_));
  for (size_t i = 0; i < option_.IOThreads; ++i) {
    io_threads_.emplace_back([this] {
      sharesrv::task::OutsideThread outside("rpc client io");
      own_io_.run();
    });
  }
}

asio::io_context& Client::CallerIo() {
  return option_.Runtime != nullptr ? option_.Runtime->Io() : own_io_;
}

Client::~Client() {
  Close();
  // Runs the dials still going to their end: their completions use this.
  work_.reset();
  for (auto& t : io_threads_) t.join();
  // On a runtime's loop nothing above waited for them. A dial ends within
  // its own bound; the margin covers a loop busy at that moment.
  std::unique_lock lock(dials_mu_);
  (void)dials_done_.WaitUntil(lock, Clock::now() + option_.DialTimeout + std::chrono::seconds(5),
                              [&] { return dials_ == 0; });
}

void Client::AddFilter(std::shared_ptr<ClientFilter> filter) {
  std::lock_guard lock(mu_);
  filters_.push_back(std::move(filter));
}

CallResult Client::CallBody(const Context& ctx, std::string_view service_method, Body arg,
                            Body reply) {
  if (MustNotWait(CallerIo())) return {ErrOnEventLoop, false};
  sharesrv::waits::Timer timer(sharesrv::waits::Kind::kRPC);
  DialWait wait{false, ctx.deadline.value_or(Clock::now() + option_.DialTimeout)};
  auto [entry, err] = SelectClient(ctx, service_method, wait);
  if (err) return {err, false};
  CallResult r = entry->call(ctx, service_method, arg, reply);
  if (r.err && !r.service_error) Drop(entry->key, entry);
  return r;
}

errors::Result<std::shared_ptr<Call>> Client::GoBody(const Context& ctx,
                                                     std::string_view service_method, Body arg,
                                                     Body reply, std::shared_ptr<void> keep,
                                                     DoneFunc done) {
  auto [entry, err] = SelectClient(ctx, service_method, DialWait{true, {}});
  if (err) {
    if (errors::Is(err, ErrDialing))
      counters_->refused_dialing.fetch_add(1, std::memory_order_relaxed);
    return {nullptr, err};
  }
  return entry->go(ctx, service_method, arg, reply, std::move(keep), std::move(done));
}

Client::Stats Client::SendStats() const {
  Stats st;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : clients_) {
      if (e->Peek() == Entry::kReady) {
        st.queued_bytes += e->bc->QueuedBytes();
        st.waiting_for_room += e->bc->RoomWaiters();
      }
    }
  }
  st.peak_queued_bytes = counters_->peak_queued_bytes.load(std::memory_order_relaxed);
  st.refused_full = counters_->refused_full.load(std::memory_order_relaxed);
  st.refused_dialing = counters_->refused_dialing.load(std::memory_order_relaxed);
  return st;
}

errors::Result<std::shared_ptr<Client::Entry>> Client::SelectClient(const Context& ctx,
                                                                    std::string_view service_method,
                                                                    DialWait wait) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, ErrShutdown};
  }
  auto dot = service_method.rfind('.');
  if (dot == std::string_view::npos) {
    return {nullptr, errors::New("morvex.client.selectClient: service.method request ill-formed: " +
                                 std::string(service_method))};
  }
  // Held across the lookup, which may suspend this task (a first lookup).
  auto registry = ThreadRegistryShared();
  auto services = registry->GetServices(std::string(service_method.substr(0, dot)));
  auto [info, err] = balancer_->Next(ctx, services, service_method);
  if (err) return {nullptr, err};
  return GetClient(info, wait, CallerIo());
}

errors::Result<std::shared_ptr<Client::Entry>> Client::GetClient(const ServiceInfo& info,
                                                                 DialWait wait,
                                                                 asio::io_context& io) {
  // One connection per instance and loop: the loop tells them apart for as
  // long as the runtime lives, which outlives the client.
  Key key{&io, info.Key.empty() ? info.Name + "@" + info.Addr : info.Key};
  // A completion callback may start the next call on an event-loop thread:
  // it may use a ready connection but never wait there, since the dial needs
  // that very thread.
  bool on_loop = MustNotWait(io);
  if (on_loop && !wait.go) return {nullptr, ErrOnEventLoop};
  // Until when this caller waits for a dial that began at `started`.
  auto until = [&](Clock::time_point started) {
    if (!wait.go) return wait.deadline;
    return on_loop ? Clock::time_point{} : started + option_.GoDialWait;
  };
  auto dialing_err = [&] { return wait.go ? ErrDialing : ErrClientRequestTimeout; };

  std::shared_ptr<Entry> found;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, ErrShutdown};
    if (auto it = clients_.find(key); it != clients_.end()) found = it->second;
  }
  if (found) {
    auto st = found->Wait(until(found->dial_started));
    if (st == Entry::kDialing) return {nullptr, dialing_err()};
    if (st == Entry::kReady && !found->bc->IsShutdown()) return {found, errors::Error{}};
    Drop(key, found);
  }

  auto mine = std::make_shared<Entry>();
  mine->key = key;
  mine->dial_started = Clock::now();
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
    auto st = other->Wait(until(other->dial_started));
    if (st == Entry::kDialing) return {nullptr, dialing_err()};
    if (st == Entry::kReady && !other->bc->IsShutdown()) return {other, errors::Error{}};
    return {nullptr, errors::New("failed to create base client")};
  }

  StartDial(mine, io, info.Addr, std::move(filters));
  auto st = mine->Wait(until(mine->dial_started));
  if (st == Entry::kDialing) return {nullptr, dialing_err()};
  if (st == Entry::kFailed)
    return {nullptr, errors::Wrap(mine->DialError(), "failed to create base client")};
  if (mine->bc->IsShutdown()) return {nullptr, ErrShutdown};  // the client closed meanwhile
  return {mine, errors::Error{}};
}

void Client::StartDial(const std::shared_ptr<Entry>& entry, asio::io_context& io,
                       const std::string& addr,
                       std::vector<std::shared_ptr<ClientFilter>> filters) {
  // The dial belongs to no caller: it runs to its own bound, and its result
  // serves whoever asks next. The destructor runs it to its end before this
  // goes away.
  {
    std::lock_guard lock(dials_mu_);
    ++dials_;
  }
  socket::Conn::DialAsync(
      io, addr, entry->dial_started + option_.DialTimeout,
      [this, &io, entry,
       filters = std::move(filters)](errors::Result<std::shared_ptr<socket::Conn>> r) {
        // Counted out when this completion ends, whichever way it leaves.
        struct DialEnded {
          Client* c;
          ~DialEnded() {
            std::lock_guard lock(c->dials_mu_);
            if (--c->dials_ == 0) c->dials_done_.NotifyAll();
          }
        } ended{this};
        auto [conn, err] = std::move(r);
        if (err) {
          {
            std::lock_guard lock(mu_);
            if (auto it = clients_.find(entry->key); it != clients_.end() && it->second == entry)
              clients_.erase(it);
          }
          entry->Finish(Entry::kFailed, err);
          return;
        }
        auto bc = BaseClient::Open(io, std::move(conn), option_, counters_);
        CallFunc call = [bc](const Context& ctx, std::string_view sm, Body arg, Body reply) {
          return bc->Call(ctx, sm, arg, reply);
        };
        GoFunc go = [bc](const Context& ctx, std::string_view sm, Body arg, Body reply,
                         std::shared_ptr<void> keep, DoneFunc done) {
          return bc->Go(ctx, sm, arg, reply, std::move(keep), std::move(done));
        };
        for (size_t i = filters.size(); i-- > 0;) {
          call = filters[i]->FilterCall(std::move(call));
          go = filters[i]->FilterGo(std::move(go));
        }
        entry->bc = bc;
        entry->call = std::move(call);
        entry->go = std::move(go);
        bool closed = false;
        {
          std::lock_guard lock(mu_);
          closed = closed_;
        }
        if (closed) (void)bc->Close();
        entry->Finish(Entry::kReady);
      },
      option_.SendBufferBytes);
}

void Client::Drop(const Key& key, const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mu_);
    // Only when it is still the one that failed: a newer connection stays.
    if (auto it = clients_.find(key); it != clients_.end() && it->second == entry)
      clients_.erase(it);
  }
  if (entry->bc) (void)entry->bc->Close();
}

void Client::Close() {
  std::map<Key, std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    entries.swap(clients_);
  }
  for (auto& [key, e] : entries) {
    if (e->Wait(e->dial_started + option_.DialTimeout) == Entry::kReady) (void)e->bc->Close();
  }
  CurrentRegistry()->Stop();
}

}  // namespace morvex
