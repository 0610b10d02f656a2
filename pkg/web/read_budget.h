#pragma once
// The bytes a server may hold for requests it is reading and for requests
// read and waiting for a slot, shared by all its connections. A connection
// takes bytes before its buffers grow and gives them back as they shrink
// or the request is handed to its handler.
//
// Above the bound the connections holding the most wait: a taker that
// would hold more than kSmallHolding may only fill the budget up to three
// quarters, a smaller one up to the whole, so the last quarter stays for
// headers and small bodies while large senders are held back. A taker
// that does not fit waits, unread, until bytes come back; waiters are let
// in smallest holding first (counting what each waits for), and a taker
// waits behind any waiter that would hold no more than it. Held() never exceeds the bound, except
// that a taker is always let in when nobody else holds anything (so that one request larger than
// the budget, or a budget smaller than one read, still moves), and everything is let in once Open()
// ran (a server stopping reads what has begun, see server.h).
//
//   ReadBudget budget(64 << 20);
//   ReadBudget::Ticket t;
//   if (!budget.Take(held, growth, [s] { post(s, OnGranted) }, &t)) return;  // waits
//   ...
//   budget.Give(bytes);   // may let waiters in: their callbacks run here
//
// Thread-safe. Callbacks run on the thread that gave bytes back (or called
// Open), outside the budget's lock; they must not block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace sharesrv::web {

// Holdings up to this many bytes count as small (any header within Beast's
// 8 KiB limit plus a few KiB of body).
inline constexpr size_t kSmallHolding = 32 << 10;

class ReadBudget {
 public:
  // Orders the waiters: smallest holding (with what it waits for) first,
  // then oldest.
  using Ticket = std::pair<size_t, uint64_t>;

  explicit ReadBudget(size_t bytes) : bytes_(bytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // `growth` more bytes for a taker that holds `held`: true when taken at
  // once; else false, `*ticket` names the wait, and `granted` runs once
  // the bytes are taken for it.
  bool Take(size_t held, size_t growth, std::function<void()> granted, Ticket* ticket);
  // Take without waiting: true when taken at once, else false and
  // nothing changes (the caller goes another way).
  bool TryTake(size_t held, size_t growth);
  // Ends a wait: true when it was still waiting (nothing taken); false
  // when its bytes were taken meanwhile (its callback has run or runs).
  bool Withdraw(const Ticket& ticket);
  // Counts bytes taken without asking (a taker's estimate fell short).
  void Add(size_t n);
  // Gives bytes back and lets in the waiters that now fit.
  void Give(size_t n);
  // From now on every Take succeeds, and every waiter is let in.
  void Open();

  size_t Bound() const { return bytes_; }
  size_t Held() const;
  size_t Waiting() const;

 private:
  struct Waiter {
    size_t held;
    size_t growth;
    std::function<void()> granted;
  };
  // Whether `growth` fits for a taker holding `held`; under mu_.
  bool Fits(size_t held, size_t growth) const;
  // Takes `growth` when it fits and no smaller waiter is ahead; under mu_.
  bool TakeNow(size_t held, size_t growth);
  void LetIn(std::unique_lock<std::mutex>& lock);

  const size_t bytes_;
  mutable std::mutex mu_;
  size_t held_ = 0;                   // guarded by mu_
  bool open_ = false;                 // guarded by mu_
  uint64_t seq_ = 0;                  // guarded by mu_
  std::map<Ticket, Waiter> waiters_;  // guarded by mu_; at most one per connection
};

}  // namespace sharesrv::web
