/*
 * Runs poll cycles in which the current ids go out, the changed namespaces come back, and each is
 * passed to the handler. An id advances only after its handler succeeds, so a failed namespace is
 * asked about again with its old id. Start and Stop share stopped_ and thread_ under mu_, which is
 * not held during a cycle.
 */
#include "libs/sarnic/poller.h"

#include "pkg/task/outside.h"

namespace sarnic {

LongPoller::LongPoller(const Conf& conf, std::chrono::milliseconds interval,
                       std::unique_ptr<Requester> requester, Handler handler)
    : conf_(conf),
      interval_(interval),
      requester_(std::move(requester)),
      handler_(std::move(handler)) {
  // A name listed twice becomes one entry.
  for (const auto& ns : conf_.NameSpaceNames)
    notifications_.SetNotificationID(ns, kDefaultNotificationID);
}

errors::Result<std::vector<Notification>> LongPoller::Poll() {
  auto [body, err] = requester_->Request(NotificationURL(conf_, notifications_.ToString()));
  if (err) return {{}, err};
  // An empty body means that nothing changed.
  if (body.empty()) return {{}, {}};
  return DecodeNotifications(body);
}

errors::Error LongPoller::Cycle(size_t* handled) {
  if (handled) *handled = 0;
  auto [list, err] = Poll();
  if (err) return err;
  errors::Error last;
  for (const auto& n : list) {
    // One failure does not stop the rest: if the second of three fails, handled ends at 2 and its
    // error is returned.
    if (auto herr = handler_(n.NamespaceName)) {
      last = herr;
      continue;
    }
    notifications_.SetNotificationID(n.NamespaceName, n.NotificationID);
    if (handled) ++*handled;
  }
  return last;
}

void LongPoller::Start(CycleDone done) {
  std::lock_guard lock(mu_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::thread([this, done = std::move(done)] { Loop(done); });
}

void LongPoller::Loop(CycleDone done) {
  sharesrv::task::OutsideThread outside("configuration poll");
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // A steady clock: a step of the wall clock neither shortens nor
      // stretches the wait.
      cv_.wait_for(lock, interval_, [this] { return stopped_; });
      if (stopped_) return;
    }
    size_t handled = 0;
    errors::Error err = Cycle(&handled);
    if (done) done(err, handled);
  }
}

void LongPoller::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Taken out under the lock but joined outside it, because Loop needs mu_ to see stopped_.
    t = std::move(thread_);
  }
  requester_->Cancel();
  cv_.notify_all();
  // A thread cannot join itself, so a Stop called from the handler or from done detaches instead.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();
}

}  // namespace sarnic
