#pragma once
// Settings of the synchronous producer and how they map onto the Kafka
// client library's properties.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/errors/error.h"
#include "pkg/task/task.h"

namespace sharesrv::kafka {

// Raised before any broker is contacted when the configuration names no
// protocol version.
inline constexpr errors::Node kNoVersion{"the version of kafka has not been set"};
inline constinit const errors::Error ErrNoVersion{&kNoVersion};

// Send on a closed producer.
inline constexpr errors::Node kClosed{"kafka: producer is closed"};
inline constinit const errors::Error ErrClosed{&kClosed};

enum class Partitioner {
  Hash,    // FNV-1a hash of the key; a random partition for messages without one
  Random,  // a random partition for every message, key or not
};

// Acknowledgements the partition leader waits for before it answers.
enum class RequiredAcks : int {
  NoResponse = 0,    // no answer: offsets are reported as -1
  WaitForLocal = 1,  // the leader wrote the message
  WaitForAll = -1,   // every in-sync replica wrote it
};

struct Config {
  // Oldest broker version the cluster runs: "0.10.0.0", "2.1.0", ... Empty,
  // "0.0.0.0" and "0.0.0" mean not set and give ErrNoVersion.
  std::string version;
  Partitioner partitioner = Partitioner::Hash;
  RequiredAcks required_acks = RequiredAcks::WaitForLocal;
  // Each send waits for its message's success report; a synchronous
  // producer cannot work without them, so false is refused.
  bool return_successes = false;
  std::string client_id;  // empty: the library's own
  // How long creation waits for a broker to answer. 0: 5 s.
  std::chrono::milliseconds metadata_timeout{0};
  // How long one message may take to be acknowledged, retries included,
  // before Send fails. 0: 5 s.
  std::chrono::milliseconds message_timeout{0};
  // Further client-library properties, applied last.
  std::map<std::string, std::string> properties;
  // Runtime whose event loop serves the delivery reports: the client
  // signals a pipe the loop waits on, and the report resumes its sending
  // task on the thread that served it (no poller thread, no hop). Not
  // owned; it must keep running until the producer is closed. Null: a
  // poller thread of the producer's own.
  task::Runtime* runtime = nullptr;
};

using Properties = std::vector<std::pair<std::string, std::string>>;

// The client-library properties for a protocol version: brokers from 0.10
// on are asked which protocol versions they speak (api.version.request) and
// the version is the fallback when they do not answer; older brokers cannot
// be asked, so the version alone decides the features
// (api.version.request=false, broker.version.fallback=version). Versions
// before 0.8 are refused.
errors::Result<Properties> VersionProperties(std::string_view version);

// Every property of a configuration for the broker list, version first.
errors::Result<Properties> BuildProperties(const std::vector<std::string>& brokers,
                                           const Config& c);

}  // namespace sharesrv::kafka
