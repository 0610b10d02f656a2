#pragma once
// Waiting for an Asio asynchronous operation from a task, as if it blocked:
//
//   task::Completion<boost::system::error_code, size_t> done;
//   socket.async_read_some(asio::buffer(buf), done.Handler());
//   if (auto r = done.WaitUntil(deadline)) {
//     auto [ec, n] = *r;
//   } else {
//     socket.cancel();  // the operation still owns `buf`:
//     done.Wait();      // wait for its handler before `buf` goes away
//   }
//
// The handler may run on any thread (an event-loop thread, usually); it
// stores the arguments and wakes the waiter, never switching stacks there.
// One operation per Completion.

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>

#include "pkg/task/sync.h"

namespace sharesrv::task {

template <class... Args>
class Completion {
 public:
  using Result = std::tuple<Args...>;

  Completion() : st_(std::make_shared<State>()) {}

  auto Handler() {
    return [st = st_](Args... args) {
      st->result.emplace(std::move(args)...);
      st->done.Set();
    };
  }

  // The handler's arguments; nullopt when `deadline` passed first.
  std::optional<Result> WaitUntil(Clock::time_point deadline) {
    if (!st_->done.WaitUntil(deadline)) return std::nullopt;
    return std::move(st_->result);
  }
  Result Wait() {
    st_->done.Wait();
    return std::move(*st_->result);
  }

 private:
  struct State {
    std::optional<Result> result;  // written before done is set
    Event done;
  };
  std::shared_ptr<State> st_;
};

}  // namespace sharesrv::task
