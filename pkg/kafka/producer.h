#pragma once
// A synchronous Kafka producer: Send returns once the broker acknowledged
// the message (or it failed), with the partition and offset it got.
//
//   kafka::Config cfg;
//   cfg.version = "0.10.0.0";
//   cfg.partitioner = kafka::Partitioner::Random;
//   cfg.return_successes = true;
//   auto [producer, err] = kafka::NewSyncProducer({"10.0.0.5:9092"}, cfg);
//   auto [where, serr] = producer->Send({.topic = topic, .value = json});

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/kafka/config.h"

namespace sharesrv::kafka {

struct Message {
  std::string topic;
  std::optional<std::string> key;  // none: a message without a key
  std::string value;
  int32_t partition = -1;  // -1: left to the partitioner
};

// Where an acknowledged message was stored.
struct Delivery {
  int32_t partition = -1;
  // -1 when no offset is known: the broker does not answer
  // (RequiredAcks::NoResponse) or the send failed.
  int64_t offset = -1;
};

class SyncProducer {
 public:
  ~SyncProducer();
  SyncProducer(const SyncProducer&) = delete;
  SyncProducer& operator=(const SyncProducer&) = delete;

  // Sends one message and waits for its acknowledgement, at most the
  // configured message time-out (plus a margin). Safe from many threads.
  errors::Result<Delivery> Send(const Message& m);
  errors::Result<Delivery> Send(std::string_view topic, std::optional<std::string_view> key,
                                std::string_view value, int32_t partition = -1);

  // Waits up to 2 s for messages in flight, fails the rest, and releases
  // the client. Nothing is reported. Later sends fail with ErrClosed.
  void Close();

 private:
  friend errors::Result<std::unique_ptr<SyncProducer>> NewSyncProducer(
      const std::vector<std::string>& brokers, const Config& config);
  SyncProducer(rd_kafka_t* rk, std::chrono::milliseconds wait_limit, task::Runtime* runtime);
  struct LoopPoller;

  rd_kafka_t* const rk_;
  const std::chrono::milliseconds wait_limit_;
  std::shared_mutex mu_;  // shared by sends, exclusive for Close
  bool closed_ = false;
  std::atomic<bool> stop_polling_{false};
  std::thread poller_;                // serves the delivery reports, without a runtime
  std::shared_ptr<LoopPoller> loop_;  // serves them on the runtime's loop
  int write_fd_ = -1;                 // the pipe the client signals, with loop_
};

// Makes the producer for the brokers. A configuration without a protocol
// version gives ErrNoVersion before anything is dialled. The brokers are
// asked for metadata at once, so that a cluster that cannot be reached
// fails here (after the metadata time-out) rather than on the first send.
errors::Result<std::unique_ptr<SyncProducer>> NewSyncProducer(
    const std::vector<std::string>& brokers, const Config& config);

}  // namespace sharesrv::kafka
