/*
 * Turns a broker list and a Config into the ordered key and value pairs that configure a Kafka
 * producer. BuildProperties starts from what VersionProperties derives from the version string, so
 * a missing or bad version stops it before the other settings are looked at; then it refuses a
 * Config without return_successes or an empty broker list and adds the rest. Nothing is contacted
 * or kept between calls.
 */
#include "pkg/kafka/config.h"

#include <fmt/ranges.h>
#include <charconv>

namespace sharesrv::kafka {
namespace {

using namespace std::chrono_literals;

// Splits "a.b.c[.d]" into numbers; false when it is not that.
bool ParseVersion(std::string_view text, std::vector<int>& parts) {
  parts.clear();
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    int value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // An empty part catches 1..2 and a trailing dot; end catches text after the digits, as in
    // 2.0.0-rc.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0) {
      return false;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts.size() == 3 || parts.size() == 4;
}

}  // namespace

errors::Result<Properties> VersionProperties(std::string_view version) {
  if (version.empty() || version == "0.0.0.0" || version == "0.0.0") return {{}, ErrNoVersion};
  std::vector<int> v;
  if (!ParseVersion(version, v)) {
    return {{}, errors::Errorf("kafka: invalid version {:?}", version)};
  }
  const bool legacy = v[0] == 0 && v[1] < 10;
  if (legacy && v[1] < 8) {
    return {{}, errors::Errorf("kafka: version {} is older than 0.8.0", version)};
  }
  return {Properties{{"api.version.request", legacy ? "false" : "true"},
                     {"broker.version.fallback", std::string(version)}},
          {}};
}

errors::Result<Properties> BuildProperties(const std::vector<std::string>& brokers,
                                           const Config& c) {
  auto [props, err] = VersionProperties(c.version);
  if (err) return {{}, err};
  if (!c.return_successes) {
    return {{}, errors::New("kafka: a synchronous producer needs return_successes")};
  }
  if (brokers.empty()) return {{}, errors::New("kafka: no brokers given")};
  // Zero and negative durations take the default, so a message_timeout of 0 is written as 5000.
  auto ms = [](std::chrono::milliseconds d, std::chrono::milliseconds dflt) {
    return std::to_string((d > 0ms ? d : dflt).count());
  };
  props.emplace_back("bootstrap.servers", fmt::format("{}", fmt::join(brokers, ",")));
  props.emplace_back("partitioner",
                     c.partitioner == Partitioner::Random ? "random" : "fnv1a_random");
  props.emplace_back("acks", std::to_string(static_cast<int>(c.required_acks)));
  props.emplace_back("message.timeout.ms", ms(c.message_timeout, 5s));
  // Every send waits for its own acknowledgement, so holding messages back
  // for a batch only adds latency; messages queued meanwhile still travel
  // together.
  props.emplace_back("linger.ms", "0");
  // Brokers close idle connections; that is not worth a log entry.
  props.emplace_back("log.connection.close", "false");
  if (!c.client_id.empty()) props.emplace_back("client.id", c.client_id);
  // Added last and without removing earlier entries, so a key set above can appear twice, the one
  // from c.properties second.
  for (const auto& [k, val] : c.properties) props.emplace_back(k, val);
  return {std::move(props), errors::Error{}};
}

}  // namespace sharesrv::kafka
