#pragma once
// The Kafka client library's in-process mock cluster for tests, with a way to
// read back what producers stored. Its brokers listen on 127.0.0.1.
//
//   MockKafka kafka;
//   ASSERT_TRUE(kafka.ok());
//   ASSERT_TRUE(kafka.CreateTopic("stats", 4));
//   ... producer at kafka.Bootstraps() ...
//   auto stored = kafka.ReadAll("stats", 2);   // both messages, any partition

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sharesrv::testkit {

// librdkafka starts its threads with C11 thrd_create, which ThreadSanitizer
// does not follow: they crash in its allocator. Under it no Kafka client can
// run, the mock cluster is not made (ok() is false) and Kafka tests skip.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kKafkaUsable = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kKafkaUsable = false;
#else
inline constexpr bool kKafkaUsable = true;
#endif
#else
inline constexpr bool kKafkaUsable = true;
#endif

struct StoredMessage {
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<std::string> key;  // none for a message without a key
  std::string value;
};

class MockKafka {
 public:
  explicit MockKafka(int brokers = 1);
  ~MockKafka();
  MockKafka(const MockKafka&) = delete;
  MockKafka& operator=(const MockKafka&) = delete;

  bool ok() const { return cluster_ != nullptr; }
  bool CreateTopic(const std::string& name, int partitions);
  std::string Bootstraps() const;
  rd_kafka_mock_cluster_t* get() { return cluster_; }

  // The message stored at one offset of one partition; none when it is not
  // there within `limit`.
  std::optional<StoredMessage> ReadAt(const std::string& topic, int32_t partition, int64_t offset,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every message of the topic's `partitions` partitions from the start,
  // reading until `want` arrived or `limit` passed.
  // The number of messages stored in the topic's first `partitions`
  // partitions (from their offsets), or -1 when the cluster does not answer.
  int64_t Count(const std::string& topic, int partitions);
  std::vector<StoredMessage> ReadAll(const std::string& topic, int partitions, size_t want,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::vector<StoredMessage> Read(const std::string& topic,
                                  const std::vector<std::pair<int32_t, int64_t>>& from, size_t want,
                                  std::chrono::milliseconds limit);
  rd_kafka_t* host_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

}  // namespace sharesrv::testkit
