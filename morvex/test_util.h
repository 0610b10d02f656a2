#pragma once
// Helpers of the framework's own tests: a registry with a static list, a
// framework logger that keeps its lines, and a raw blocking peer that
// speaks frames by hand. Loopback only.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvex/log.h"
#include "morvex/protocol/tcp/frame.h"
#include "morvex/registry.h"
#include "morvex/util/localip.h"

namespace morvex::testutil {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

class StaticRegistry final : public Registry {
 public:
  errors::Error Deregister(const ServiceInfo& info) override {
    std::lock_guard lock(mu);
    events.push_back("deregister " + info.Key);
    auto& list = services[info.Name];
    std::erase_if(list, [&](const ServiceInfo& s) { return s.Key == info.Key; });
    return {};
  }
  std::vector<ServiceInfo> GetServices(const std::string& name) override {
    std::lock_guard lock(mu);
    return services[name];
  }
  errors::Error Register(const ServiceInfo& info) override {
    std::lock_guard lock(mu);
    events.push_back("register " + info.Key);
    if (fail_register) return errors::New("registry down");
    services[info.Name].push_back(info);
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mu);
    ++stops;
  }
  void Set(const std::string& name, const std::string& addr) {
    std::lock_guard lock(mu);
    services[name] = {ServiceInfo{name + "@" + addr, name, addr, {}}};
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  std::mutex mu;
  std::map<std::string, std::vector<ServiceInfo>> services;
  std::vector<std::string> events;
  bool fail_register = false;
  int stops = 0;
};

class CaptureLogger final : public Logger {
 public:
  void Debug(std::string_view t) override { Add(t); }
  void Error(std::string_view t) override { Add(t); }
  void Info(std::string_view t) override { Add(t); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits up to 2 s for a line containing `part`.
  bool WaitFor(std::string_view part) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      if (Has(part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  void Add(std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(t);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `pred` until it turns false; whether it did within `limit`. The
// default is wide: the wait ends with the state it waits for, and a loaded
// sanitizer run may take seconds to reach it.
template <typename Pred>
bool WaitWhile(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Installs a fresh static registry and capturing logger for one test.
class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(util::kLocalIPv4Env, "127.0.0.1", 1);
    registry = std::make_shared<StaticRegistry>();
    RegisterRegistry(registry);
    logs = std::make_shared<CaptureLogger>();
    SetLogger(logs);
  }
  void TearDown() override {
    RegisterRegistry(nullptr);
    SetLogger(nullptr);
  }
  std::shared_ptr<StaticRegistry> registry;
  std::shared_ptr<CaptureLogger> logs;
};

// A blocking frame peer over one TCP connection; reads give up after 2 s.
class RawPeer {
 public:
  explicit RawPeer(Tcp::socket s) : socket_(std::move(s)) { SetTimeout(); }
  static RawPeer Connect(asio::io_context& io, const std::string& addr) {
    auto colon = addr.rfind(':');
    Tcp::socket s(io);
    s.connect(Tcp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                            static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))));
    return RawPeer(std::move(s));
  }
  void SendRaw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void Send(const Message& m) {
    std::string out;
    ASSERT_FALSE(tcp::AppendFrame(m, out));
    SendRaw(out);
  }
  // The next frame, or the reader's final error.
  errors::Result<Message> Read() {
    Message m;
    errors::Error err;
    for (;;) {
      if (reader_.Next(m, err) == tcp::FrameReader::kFrame) return {m, errors::Error{}};
      if (err) return {Message{}, err};
      boost::system::error_code ec;
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      size_t want = pace_ > 0 ? std::min(pace_, buf_.size()) : buf_.size();
      size_t n = socket_.read_some(asio::buffer(buf_.data(), want), ec);
      if (ec == asio::error::eof) return {Message{}, reader_.End(tcp::ErrEndOfStream)};
      if (ec) return {Message{}, errors::New(ec.message())};
      reader_.Feed({buf_.data(), n});
    }
  }
  void Close() {
    boost::system::error_code ec;
    socket_.shutdown(Tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  // Ends the sending side only (the server sees a clean end of stream).
  void ShutdownWrite() {
    boost::system::error_code ec;
    socket_.shutdown(Tcp::socket::shutdown_send, ec);
  }
  // A slow reader: at most `chunk` bytes per read, `pause` before each.
  void SetPace(size_t chunk, std::chrono::milliseconds pause) {
    pace_ = chunk;
    pause_ = pause;
  }

 private:
  void SetTimeout() {
    timeval tv{2, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Tcp::socket socket_;
  tcp::FrameReader reader_;
  std::vector<char> buf_ = std::vector<char>(64 << 10);
  size_t pace_ = 0;
  std::chrono::milliseconds pause_{0};
};

// A listener on 127.0.0.1 whose connections the test drives by hand.
class RawListener {
 public:
  RawListener() : acceptor_(io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Whether a connection waits to be accepted within `ms`.
  bool Pending(int ms = 2000) {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  RawPeer Accept() {
    EXPECT_TRUE(Pending()) << "no connection came";
    Tcp::socket s(io_);
    acceptor_.accept(s);
    return RawPeer(std::move(s));
  }

 private:
  asio::io_context io_;
  Tcp::acceptor acceptor_;
};

}  // namespace morvex::testutil
