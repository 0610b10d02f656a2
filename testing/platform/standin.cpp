/*
 * Carries what the service doubles have in common: serving under a name, going away, coming back
 * on the same port, and scripted delay or failure. Start lets the derived class register its
 * methods on a fresh server, and those methods go through Enter before they answer. One mutex
 * guards both the state here and the derived records.
 */
#include "testing/platform/standin.h"

#include "pkg/task/task.h"

#include <thread>

namespace sharesrv::testkit {

ServiceStandIn::ServiceStandIn(std::string name) : name_(std::move(name)) {}

ServiceStandIn::~ServiceStandIn() {
  // Derived destructors stop first, while their records still exist for calls in flight; this call
  // then finds no server.
  Stop();
}

errors::Error ServiceStandIn::Start(int port) {
  std::lock_guard lock(mu_);
  if (server_) return errors::New(name_ + " stand-in already running");
  if (port == 0) port = port_;
  auto [server, err] = morvex::NewServer(name_, {.CloseWait = std::chrono::seconds(1)});
  if (err) return err;
  // Runs with mu_ held, so RegisterOn must not lock it. server_ is set only at the end, so a
  // failed start can be tried again.
  if (auto rerr = RegisterOn(*server)) return rerr;
  if (auto serr = server->Start("tcp", "127.0.0.1:" + std::to_string(port))) return serr;
  std::string addr = server->Addr();
  port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  server_ = std::move(server);
  return {};
}

void ServiceStandIn::Stop() {
  std::unique_ptr<morvex::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  // Close answers calls in flight, which may take the lock in Enter.
  if (server) (void)server->Close();  // "already closed" is all it can say
}

bool ServiceStandIn::Running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

int ServiceStandIn::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string ServiceStandIn::Addr() const {
  return "127.0.0.1:" + std::to_string(Port());
}

void ServiceStandIn::FailWith(std::string text) {
  std::lock_guard lock(mu_);
  fail_ = std::move(text);
}

void ServiceStandIn::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void ServiceStandIn::SetKeep(size_t keep) {
  std::lock_guard lock(mu_);
  KeepLocked(keep);
}

void ServiceStandIn::SetListener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

errors::Error ServiceStandIn::Enter(const std::string& method, const std::string& described) {
  std::function<void(const std::string&)> listener;
  std::chrono::milliseconds delay;
  std::string fail;
  {
    // Copied so that the listener and the delay run unlocked and do not hold up other calls or the
    // setters.
    std::lock_guard lock(mu_);
    listener = listener_;
    delay = delay_;
    fail = fail_;
  }
  if (listener) listener(name_ + "." + method + " " + described);
  if (delay.count() > 0) task::SleepFor(delay);  // suspends the request's task
  if (!fail.empty()) return errors::New(fail);
  return {};
}

}  // namespace sharesrv::testkit
