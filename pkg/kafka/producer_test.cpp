#include "pkg/kafka/producer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "pkg/task/outside.h"
#include "pkg/task/sync.h"
#include "pkg/waits/waits.h"
#include "testing/harness/process.h"
#include "testing/kafkamock/kafkamock.h"

namespace sharesrv::kafka {
namespace {

using namespace std::chrono_literals;

constexpr int kPartitions = 4;

Config ServiceConfig() {
  Config c;
  c.version = "0.10.0.0";
  c.partitioner = Partitioner::Random;
  c.return_successes = true;
  return c;
}

struct Stored {
  bool found = false;
  std::optional<std::string> key;
  std::string value;
};

// One cluster for the suite (taking one down costs a second); every case
// writes to a topic of its own.
class KafkaProducerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new testkit::MockKafka(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
    ASSERT_TRUE(cluster_->ok());
    topic_ = std::string("t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(cluster_->CreateTopic(topic_, kPartitions));
    auto [p, err] = NewSyncProducer({cluster_->Bootstraps()}, ServiceConfig());
    ASSERT_FALSE(err) << err.Text();
    producer_ = std::move(p);
  }
  Stored ReadBack(int32_t partition, int64_t offset) {
    auto got = cluster_->ReadAt(topic_, partition, offset);
    if (!got) return {};
    return {true, got->key, got->value};
  }

  static testkit::MockKafka* cluster_;
  std::string topic_;
  std::unique_ptr<SyncProducer> producer_;
};

testkit::MockKafka* KafkaProducerTest::cluster_ = nullptr;

TEST(KafkaNewSyncProducerTest, NoVersionFailsWithoutTouchingTheNetwork) {
  // A listener that would see any connection attempt.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string broker = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  for (std::string version : {"0.0.0.0", "0.0.0", ""}) {
    Config c = ServiceConfig();
    c.version = version;
    auto [p, err] = NewSyncProducer({broker}, c);
    EXPECT_EQ(p, nullptr) << version;
    EXPECT_TRUE(err == ErrNoVersion) << version << ": " << err.Text();
  }
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
}

TEST(KafkaNewSyncProducerTest, UnreachableBrokerFailsWithinTheBound) {
  if (!testkit::kKafkaUsable) GTEST_SKIP() << "no Kafka client under ThreadSanitizer";
  const std::string broker = "127.0.0.1:" + std::to_string(testkit::FreePort());
  Config c = ServiceConfig();
  c.metadata_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto [p, err] = NewSyncProducer({broker}, c);
  EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(broker), std::string::npos) << err.Text();
  // The configured bound, not the default of 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(KafkaProducerTest, SendReturnsWhereTheMessageWasStored) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string value;
  } cases[] = {
      {"statistics row", std::nullopt, R"({"action":"getdata","userid":"42","appid":"7"})"},
      {"keyed", std::string("player-42"), "keyed value"},
      {"binary", std::string("k\0y", 3), std::string("v\0\r\nal", 6)},
  };
  for (const auto& c : cases) {
    auto [where, err] = producer_->Send({.topic = topic_, .key = c.key, .value = c.value});
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_GE(where.partition, 0) << c.name;
    EXPECT_LT(where.partition, kPartitions) << c.name;
    EXPECT_GE(where.offset, 0) << c.name;

    Stored got = ReadBack(where.partition, where.offset);
    ASSERT_TRUE(got.found) << c.name;
    EXPECT_EQ(got.value, c.value) << c.name;
    EXPECT_EQ(got.key, c.key) << c.name;
  }
}

TEST_F(KafkaProducerTest, ExplicitPartitionGetsConsecutiveOffsets) {
  auto [first, err1] = producer_->Send(topic_, std::nullopt, "one", 2);
  auto [second, err2] = producer_->Send(topic_, std::nullopt, "two", 2);
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  EXPECT_EQ(first.partition, 2);
  EXPECT_EQ(second.partition, 2);
  EXPECT_EQ(second.offset, first.offset + 1);
  EXPECT_EQ(ReadBack(2, second.offset).value, "two");
}

TEST_F(KafkaProducerTest, RandomPartitionerSpreadsMessages) {
  std::set<int32_t> used;
  for (int i = 0; i < 64; ++i) {
    auto [where, err] = producer_->Send(topic_, std::string_view("same key"), "v");
    ASSERT_FALSE(err) << err.Text();
    used.insert(where.partition);
  }
  // Even one key lands on several partitions; the chance of a single one is
  // 4^-63.
  EXPECT_GT(used.size(), 1u);
}

TEST_F(KafkaProducerTest, SendsFromManyThreadsAllAcknowledge) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::map<int32_t, std::set<int64_t>> offsets;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [where, err] =
            producer_->Send(topic_, std::nullopt, std::to_string(t) + "/" + std::to_string(i));
        if (err) {
          ++failures;
          continue;
        }
        std::lock_guard lk(mu);
        offsets[where.partition].insert(where.offset);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  size_t total = 0;
  for (const auto& [partition, set] : offsets) {
    // Every acknowledgement names a distinct offset, and together they fill
    // each partition from 0 without gaps.
    total += set.size();
    EXPECT_EQ(*set.begin(), 0) << partition;
    EXPECT_EQ(*set.rbegin(), static_cast<int64_t>(set.size()) - 1) << partition;
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
}

TEST_F(KafkaProducerTest, SendFailsWithinTheMessageTimeoutWhenTheBrokerIsDown) {
  Config c = ServiceConfig();
  c.message_timeout = 1s;
  auto [p, err] = NewSyncProducer({cluster_->Bootstraps()}, c);
  ASSERT_FALSE(err);
  ASSERT_EQ(rd_kafka_mock_broker_set_down(cluster_->get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  waits::Total waited = waits::Read(waits::Kind::kKafka);
  auto start = std::chrono::steady_clock::now();
  auto [where, serr] = p->Send(topic_, std::nullopt, "lost");
  EXPECT_TRUE(serr);
  EXPECT_EQ(waits::Read(waits::Kind::kKafka).count, waited.count + 1);
  EXPECT_GE(waits::Read(waits::Kind::kKafka).time - waited.time, 1s) << "the wait for the time-out";
  EXPECT_EQ(where.offset, -1);
  // The configured bound (the client checks time-outs once a second, and a
  // loaded sanitizer build adds to that), not the default of 5 s nor the
  // wait's margin.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
  rd_kafka_mock_broker_set_up(cluster_->get(), 1);
}

// A send waiting for its report on a task leaves the runtime's only thread
// to other tasks; the report, served on the client's poller thread, resumes
// it there.
TEST_F(KafkaProducerTest, SendOnATaskLeavesItsThreadToOthers) {
  Config c = ServiceConfig();
  c.message_timeout = 1s;
  auto [p, err] = NewSyncProducer({cluster_->Bootstraps()}, c);
  ASSERT_FALSE(err);
  ASSERT_EQ(rd_kafka_mock_broker_set_down(cluster_->get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  task::Event sent, other;
  bool other_ran_first = false;
  errors::Error send_err;
  rt.Spawn([&] {
    send_err = p->Send(topic_, std::nullopt, "lost").second;
    other_ran_first = other.IsSet();
    sent.Set();
  });
  rt.Spawn([&] { other.Set(); });
  ASSERT_TRUE(sent.WaitUntil(task::Clock::now() + 30s));
  EXPECT_TRUE(send_err);
  EXPECT_TRUE(other_ran_first) << "the waiting send held the thread; send: " << send_err.Text();
  rd_kafka_mock_broker_set_up(cluster_->get(), 1);
}

// Both ways: a task sending to a working broker gets its offset.
TEST_F(KafkaProducerTest, SendOnATaskGetsItsOffset) {
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  task::Event sent;
  Delivery where;
  errors::Error send_err;
  rt.Spawn([&] {
    std::tie(where, send_err) = producer_->Send(topic_, std::nullopt, "on a task");
    sent.Set();
  });
  ASSERT_TRUE(sent.WaitUntil(task::Clock::now() + 30s));
  ASSERT_FALSE(send_err) << send_err.Text();
  EXPECT_GE(where.offset, 0);
}

// With a runtime, the reports are served on its event loop: no poller
// thread, and tasks on its only thread get their offsets, one after another
// and many at once; a send to a broker that is down still fails in time.
TEST_F(KafkaProducerTest, ReportsServedOnTheRuntimesLoop) {
  // No hand-over: the premise is one thread running one task at a time.
  task::Runtime rt({.threads = 1, .handover_after = task::Clock::duration::zero()});
  Config c = ServiceConfig();
  c.message_timeout = 1s;
  c.runtime = &rt;
  auto pollers = [] {
    auto names = task::OutsideThreadNames();
    return std::count(names.begin(), names.end(), "kafka poller");
  };
  producer_.reset();  // the fixture's own, and its poller thread
  const auto pollers_before = pollers();
  auto [p, err] = NewSyncProducer({cluster_->Bootstraps()}, c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(pollers(), pollers_before) << "no poller thread";
  constexpr int kSends = 50;
  std::vector<Delivery> where(kSends);
  std::vector<errors::Error> errs(kSends);
  task::Semaphore ended(0);
  for (int i = 0; i < kSends; ++i) {
    rt.Spawn([&, i] {
      std::tie(where[i], errs[i]) = p->Send(topic_, std::nullopt, "m" + std::to_string(i), 0);
      if (i == 0) {  // and once more from the same task
        auto [again, aerr] = p->Send(topic_, std::nullopt, "again", 0);
        if (aerr || again.offset < 0) errs[i] = errors::New("second send failed");
      }
      ended.Release();
    });
  }
  for (int i = 0; i < kSends; ++i) ASSERT_TRUE(ended.AcquireUntil(task::Clock::now() + 30s));
  std::set<int64_t> offsets;
  for (int i = 0; i < kSends; ++i) {
    ASSERT_FALSE(errs[i]) << i << ": " << errs[i].Text();
    offsets.insert(where[i].offset);
  }
  EXPECT_EQ(offsets.size(), size_t{kSends}) << "each its own offset";

  ASSERT_EQ(rd_kafka_mock_broker_set_down(cluster_->get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  task::Event sent;
  errors::Error down_err;
  rt.Spawn([&] {
    down_err = p->Send(topic_, std::nullopt, "lost").second;
    sent.Set();
  });
  ASSERT_TRUE(sent.WaitUntil(task::Clock::now() + 30s));
  EXPECT_TRUE(down_err);
  rd_kafka_mock_broker_set_up(cluster_->get(), 1);
  p->Close();
}

TEST_F(KafkaProducerTest, UnansweredSendReportsNoOffset) {
  Config c = ServiceConfig();
  c.required_acks = RequiredAcks::NoResponse;
  auto [p, err] = NewSyncProducer({cluster_->Bootstraps()}, c);
  ASSERT_FALSE(err) << err.Text();
  auto [where, serr] = p->Send(topic_, std::nullopt, "fire and forget");
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_GE(where.partition, 0);
  EXPECT_EQ(where.offset, -1);
}

TEST_F(KafkaProducerTest, ClosedProducerRefusesSends) {
  producer_->Close();
  producer_->Close();
  auto [where, err] = producer_->Send(topic_, std::nullopt, "late");
  EXPECT_TRUE(err == ErrClosed);
}

}  // namespace
}  // namespace sharesrv::kafka
