#pragma once
// The long poller: asks the centre which followed namespaces changed and
// hands each one to a handler; runs one cycle on request (the first, on the
// starting thread) and then a loop on its own thread until Stop.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/errors/error.h"
#include "libs/sarnic/conf.h"
#include "libs/sarnic/http.h"
#include "libs/sarnic/notify.h"

namespace sarnic {

class LongPoller {
 public:
  // Takes a namespace name; an error keeps the namespace's old id.
  using Handler = std::function<errors::Error(const std::string& ns)>;
  // Told after every cycle whether it succeeded and how many namespaces it
  // handled.
  using CycleDone = std::function<void(const errors::Error& err, size_t handled)>;

  // Every name of conf.NameSpaceNames starts with kDefaultNotificationID.
  LongPoller(const Conf& conf, std::chrono::milliseconds interval,
             std::unique_ptr<Requester> requester, Handler handler);
  ~LongPoller() { Stop(); }
  LongPoller(const LongPoller&) = delete;
  LongPoller& operator=(const LongPoller&) = delete;

  // One poll cycle: the error of the last handler that failed, or of the
  // poll itself. `handled` counts the namespaces handled successfully.
  errors::Error Cycle(size_t* handled = nullptr);
  // Starts the loop: wait the interval, run a cycle, report it to `done`,
  // and again, until Stop. Never starts after Stop.
  void Start(CycleDone done);
  // Ends the loop, a poll in flight included, and waits for its thread.
  void Stop();

  NotificationRepo& notifications() { return notifications_; }

 private:
  errors::Result<std::vector<Notification>> Poll();
  void Loop(CycleDone done);

  Conf conf_;
  std::chrono::milliseconds interval_;
  std::unique_ptr<Requester> requester_;
  Handler handler_;
  NotificationRepo notifications_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  std::thread thread_;    // guarded by mu_
};

}  // namespace sarnic
