// kafka-mock-host: the Kafka client library's mock cluster as a process, for
// the local stack. Its brokers listen on 127.0.0.1; it creates the topics
// given, prints one line "kafka mock cluster bootstrap <host:port>" and stays
// up until SIGINT or SIGTERM.
//
//   kafka-mock-host [--brokers N] [--topic NAME[:PARTITIONS]]...
//
// The mock brokers store messages in format v2 only; producers reach them
// with version requests on (api.version.request=true), which is what the
// service's protocol version 0.10.0.0 maps to.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/kafkamock/kafkamock.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kafka-mock-host [--brokers N] [--topic NAME[:PARTITIONS]]...\n");
  return 2;
}

bool ParseCount(const std::string& s, long max, long& out) {
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && out >= 1 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  long brokers = 1;
  std::vector<std::pair<std::string, long>> topics;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--brokers") {
      if (!ParseCount(v, 16, brokers)) return Usage();
    } else if (a == "--topic") {
      long parts = 1;
      size_t colon = v.find(':');
      if (colon != std::string::npos && !ParseCount(v.substr(colon + 1), 1024, parts))
        return Usage();
      std::string name = v.substr(0, colon);
      if (name.empty()) return Usage();
      topics.emplace_back(name, parts);
    } else {
      return Usage();
    }
  }
  // Block the stop signals before the library starts its threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  sharesrv::testkit::MockKafka kafka(static_cast<int>(brokers));
  if (!kafka.ok()) {
    std::fprintf(stderr, "kafka-mock-host: the mock cluster did not start\n");
    return 1;
  }
  for (const auto& [name, parts] : topics) {
    if (!kafka.CreateTopic(name, static_cast<int>(parts))) {
      std::fprintf(stderr, "kafka-mock-host: cannot create topic %s\n", name.c_str());
      return 1;
    }
  }
  std::printf("kafka mock cluster bootstrap %s\n", kafka.Bootstraps().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
