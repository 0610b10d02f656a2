#pragma once
// Shared set-up of the award tests: a real redis-server as the award Redis,
// the prop-service stand-in connected as the prop link's client, and a
// recorder of the statistics rows the shake handler starts.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/share/award_services.h"
#include "internal/share/proplink/prop_link.h"
#include "internal/utils/uuid.h"
#include "pkg/log/testing.h"
#include "pkg/redis/client.h"
#include "plinto/prop/client.h"
#include "testing/propsrv/propsrv.h"
#include "testing/redisd/redisd.h"

namespace sharesrv::share::awardtest {

class Env {
 public:
  static Env& Get() {
    static Env* env = new Env();  // lives as long as the test binary
    return *env;
  }

  testkit::RedisServer& redis() { return testkit::RedisServer::Shared(); }
  testing::PropServer& props() { return props_; }
  redis::Client& client() { return *client_; }

  // Clean Redis and stand-in, the prop link connected, rows forgotten.
  void Reset() {
    ASSERT_TRUE(redis().ok()) << redis().error();
    redis().Command({"FLUSHALL"});
    props_.SetCode(0);
    props_.SetSilent(false);
    props_.SetDelay(std::chrono::milliseconds(0));
    props_.SetHold(false);
    Connect();
    Install();
    std::lock_guard lock(mu_);
    rows_.clear();
    tokens_.clear();
    base_actions_ = props_.ActionCount();
  }
  void Install() {
    AwardServices svc;
    svc.redis = client_.get();
    svc.insert_sls = [this](const plinto::protocol::ArgSLS& row) {
      std::lock_guard lock(mu_);
      rows_.push_back(row);
      return errors::Error();
    };
    svc.new_token = [this] {
      // Every token known to the test, so that it can replay what ran under one.
      std::string token = utils::UUID();
      std::lock_guard lock(mu_);
      tokens_.push_back(token);
      return token;
    };
    SetAwardServicesForTest(std::move(svc));
  }
  // The prop link with a request time-out of `timeout_s` seconds (1 by
  // default, so that tests of a silent prop service end soon).
  void Connect(int timeout_s = 1) {
    plinto::prop::ResetDefaultClientForTest();
    ConnPropSrv(PropServerSettings{"127.0.0.1", props_.Port(), timeout_s});
  }
  // The prop service was down when the service started.
  void ConnectToNothing() {
    plinto::prop::ResetDefaultClientForTest();
    ConnPropSrv(PropServerSettings{"127.0.0.1", dead_port_, 1});
  }

  // Grants received since Reset.
  std::vector<testing::ReceivedAction> Grants() const {
    auto all = props_.Actions();
    return {all.begin() + static_cast<long>(std::min(base_actions_, all.size())), all.end()};
  }
  // The claim tokens handed out since Reset, in order.
  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  std::vector<plinto::protocol::ArgSLS> Rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  std::string Cmd(const std::vector<std::string>& argv) { return redis().Command(argv); }

 private:
  // Drops the prop link when the tests are done, before static objects go:
  // its thread would otherwise still send keep-alives while they do.
  class DropPropLink : public ::testing::Environment {
   public:
    void TearDown() override { plinto::prop::ResetDefaultClientForTest(); }
  };

  Env() {
    ::testing::AddGlobalTestEnvironment(new DropPropLink);
    EXPECT_FALSE(props_.Start());
    testing::PropServer probe;
    EXPECT_FALSE(probe.Start());
    dead_port_ = probe.Port();
    probe.Stop();
    auto [c, err] = redis::Init(redis().Addr(), redis().password(), 0, 0, 0);
    EXPECT_FALSE(err) << err.Text();
    client_ = std::move(c);
  }

  testing::PropServer props_;
  int dead_port_ = 0;
  std::unique_ptr<redis::Client> client_;
  std::mutex mu_;
  std::vector<plinto::protocol::ArgSLS> rows_;
  std::vector<std::string> tokens_;
  size_t base_actions_ = 0;
};

inline bool Logged(const log::CaptureForTest& cap, std::string_view text) {
  for (const auto& l : cap.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace sharesrv::share::awardtest
