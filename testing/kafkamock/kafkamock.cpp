/*
 * Runs a mock Kafka cluster inside the process and reads its contents back through ordinary
 * clients. The constructor makes a client handle that hosts the cluster; Count and Read each
 * connect a short-lived client of their own through Bootstraps(). ReadAt and ReadAll only choose
 * the starting offsets and leave the polling to Read. The cluster pointer is passed on unchecked,
 * so ok() must hold before topics are created or read.
 */
#include "testing/kafkamock/kafkamock.h"

namespace sharesrv::testkit {

MockKafka::MockKafka(int brokers) {
  if (!kKafkaUsable) return;
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
  host_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (host_ == nullptr) return;
  cluster_ = rd_kafka_mock_cluster_new(host_, brokers);
}

MockKafka::~MockKafka() {
  // The cluster lives on the host handle, so it goes first.
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (host_ != nullptr) rd_kafka_destroy(host_);
}

bool MockKafka::CreateTopic(const std::string& name, int partitions) {
  // The last argument is the replication factor; 1 works even with a single broker.
  return rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1) ==
         RD_KAFKA_RESP_ERR_NO_ERROR;
}

std::string MockKafka::Bootstraps() const {
  return rd_kafka_mock_cluster_bootstraps(cluster_);
}

std::optional<StoredMessage> MockKafka::ReadAt(const std::string& topic, int32_t partition,
                                               int64_t offset, std::chrono::milliseconds limit) {
  auto got = Read(topic, {{partition, offset}}, 1, limit);
  // For an offset outside the log the consumer may be moved elsewhere and deliver another message,
  // so the offset is compared before it is accepted.
  if (got.empty() || got[0].offset != offset) return std::nullopt;
  return got[0];
}

int64_t MockKafka::Count(const std::string& topic, int partitions) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", Bootstraps().c_str(), errstr, sizeof(errstr));
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (rk == nullptr) return -1;
  int64_t total = 0;
  // Stops at the first partition that fails, so a partial sum is never returned.
  for (int32_t p = 0; p < partitions && total >= 0; ++p) {
    int64_t lo = 0, hi = 0;
    if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 5000) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      total = -1;
    } else {
      // The high watermark is the next offset to be written: lo 0 and hi 3 mean three messages.
      total += hi - lo;
    }
  }
  rd_kafka_destroy(rk);
  return total;
}

std::vector<StoredMessage> MockKafka::ReadAll(const std::string& topic, int partitions, size_t want,
                                              std::chrono::milliseconds limit) {
  std::vector<std::pair<int32_t, int64_t>> from;
  // A logical offset, resolved to the first message each partition still holds.
  for (int32_t p = 0; p < partitions; ++p) from.emplace_back(p, RD_KAFKA_OFFSET_BEGINNING);
  return Read(topic, from, want, limit);
}

std::vector<StoredMessage> MockKafka::Read(const std::string& topic,
                                           const std::vector<std::pair<int32_t, int64_t>>& from,
                                           size_t want, std::chrono::milliseconds limit) {
  std::vector<StoredMessage> out;
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", Bootstraps().c_str(), errstr, sizeof(errstr));
  rd_kafka_conf_set(conf, "group.id", "read-back", errstr, sizeof(errstr));
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof(errstr));
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
  if (rk == nullptr) return out;
  rd_kafka_topic_partition_list_t* parts =
      rd_kafka_topic_partition_list_new(static_cast<int>(from.size()));
  for (const auto& [p, off] : from)
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = off;
  // Assigning partitions directly avoids a group rebalance, and with auto commit off each read
  // starts at the offsets given. The client copies the list, so it can be freed right after.
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms, so the deadline is checked regularly even when nothing arrives.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (m == nullptr) continue;
    // Error events also arrive as messages; they don't count towards want but still have to be
    // destroyed.
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      StoredMessage s;
      s.partition = m->partition;
      s.offset = m->offset;
      if (m->key != nullptr) s.key = std::string(static_cast<char*>(m->key), m->key_len);
      s.value.assign(static_cast<char*>(m->payload), m->len);
      out.push_back(std::move(s));
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

}  // namespace sharesrv::testkit
