/*
 * Builds the two request URLs of the protocol and decodes their JSON replies. NotificationRepo
 * turns the known ids into the JSON text that NotificationURL escapes and sends;
 * DecodeNotifications reads the poll's answer, and DecodeResult reads the fetch made with
 * ConfigURL. The repository locks its map in every method, while the other functions keep no
 * state. Both decoders stop at the first value of a wrong kind and return an error that names
 * kinds, not contents.
 */
#include "libs/sarnic/notify.h"

#include <fmt/format.h>

#include "libs/sarnic/json_kind.h"
#include "pkg/json/quote.h"
#include "pkg/json/value.h"

namespace sarnic {

using JsonValue = sharesrv::json::Value;

// A name not yet in the map is added, and so appears in the next ToString.
void NotificationRepo::SetNotificationID(const std::string& ns, int64_t id) {
  std::lock_guard lock(mu_);
  ids_[ns] = id;
}

void NotificationRepo::ResetAll(int64_t id) {
  std::lock_guard lock(mu_);
  for (auto& [ns, v] : ids_) v = id;
}

// Leaves id untouched when the name is unknown.
bool NotificationRepo::Get(const std::string& ns, int64_t& id) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(ns);
  if (it == ids_.end()) return false;
  id = it->second;
  return true;
}

// The lock is held for the whole walk, so the text is one consistent snapshot. An entry with an
// empty name and id 0 is written as {}.
std::string NotificationRepo::ToString() const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  bool first = true;
  for (const auto& [ns, id] : ids_) {
    if (!first) out += ',';
    first = false;
    out += '{';
    if (!ns.empty()) {
      out += "\"namespaceName\":";
      sharesrv::json::AppendQuoted(out, ns);
    }
    if (id != 0) {
      if (!ns.empty()) out += ',';
      out += fmt::format("\"notificationId\":{}", id);
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: as a negative char, c >> 4 would index outside kHex. For 0xC3 the
  // two halves are 12 and 3, giving "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ReleaseKeyEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // RFC 3986 query characters less "&" (it would start another parameter);
  // "%" is escaped too, so that the centre reads the key back exactly.
  static constexpr std::string_view kRaw = "-._~!$'()*+,;=:@/?";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kRaw.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The address goes in as configured, while the JSON text has to be escaped because its quotes,
// braces and brackets cannot stand raw in a query.
std::string NotificationURL(const Conf& conf, const std::string& notifications) {
  return fmt::format("http://{}/notifications/v2?appId={}&cluster={}&notifications={}", conf.IP,
                     QueryEscape(conf.AppID), QueryEscape(conf.Cluster),
                     QueryEscape(notifications));
}

std::string CentreAddr(const Conf& conf) {
  std::string_view addr = conf.IP;
  // Cutting at the last "@" also drops an "@" inside the user information.
  if (auto at = addr.rfind('@'); at != std::string_view::npos) addr.remove_prefix(at + 1);
  if (auto slash = addr.find('/'); slash != std::string_view::npos) addr = addr.substr(0, slash);
  // Must come before addr.front() below, which needs at least one character.
  if (addr.empty()) return {};
  // A port follows the last colon, after the brackets of an IPv6 host.
  const auto colon = addr.rfind(':');
  const auto bracket = addr.rfind(']');
  // In "[::1]" the last colon (3) lies before the bracket (4), so there is no port and ":80" is
  // added; in "[::1]:8080" it lies after it (5). Without brackets a port counts only if the
  // address has a single colon.
  const bool has_port = colon != std::string_view::npos &&
                        (bracket == std::string_view::npos || colon > bracket) &&
                        (addr.front() == '[' || addr.find(':') == colon);
  return std::string(addr) + (has_port ? "" : ":80");
}

// Escaping turns a "/" inside a name into "%2F", so each name stays one path segment. An empty
// release key leaves "releaseKey=" in place.
std::string ConfigURL(const Conf& conf, const std::string& ns, const std::string& release_key,
                      const std::string& ip) {
  return fmt::format("http://{}/configs/{}/{}/{}?releaseKey={}&ip={}", conf.IP,
                     QueryEscape(conf.AppID), QueryEscape(conf.Cluster), QueryEscape(ns),
                     ReleaseKeyEscape(release_key), ip);
}

namespace {

errors::Error Mismatch(std::string_view what, const JsonValue& v, std::string_view want) {
  return errors::Errorf("json: cannot read a {} into {} of type {}", JSONKind(v), what, want);
}

// A null counts as absent: it succeeds and leaves out as it was.
errors::Error ReadText(const JsonValue& v, std::string_view what, std::string& out) {
  if (v.IsNull()) return {};
  if (v.kind != JsonValue::Kind::kString) return Mismatch(what, v, "text");
  out = v.text;
  return {};
}

}  // namespace

// A null document gives an empty list, not an error.
errors::Result<std::vector<Notification>> DecodeNotifications(std::string_view body) {
  auto [doc, err] = sharesrv::json::Parse(body);
  if (err) return {{}, err};
  std::vector<Notification> out;
  if (doc.IsNull()) return {std::move(out), {}};
  if (doc.kind != JsonValue::Kind::kArray) return {{}, Mismatch("the notifications", doc, "list")};
  // The position in this list is the idx tested below, so both must change together.
  static constexpr std::string_view kKeys[] = {"namespaceName", "notificationId"};
  for (const auto& item : doc.items) {
    Notification n;
    if (item.kind != JsonValue::Kind::kObject) {
      if (item.IsNull()) {
        // A null element still yields an entry, with an empty name and id 0.
        out.push_back(n);
        continue;
      }
      return {{}, Mismatch("a notification", item, "object")};
    }
    for (const auto& m : item.members) {
      int idx = sharesrv::json::MatchKey(kKeys, m.key);
      if (idx == 0) {
        if (auto e = ReadText(m.value, "namespaceName", n.NamespaceName)) return {{}, e};
      } else if (idx == 1 && !m.value.IsNull()) {
        // The literal is converted from its text, without passing through a double, so large ids
        // keep their digits.
        if (m.value.kind != JsonValue::Kind::kNumber ||
            !sharesrv::json::LiteralToInt64(m.value.text, n.NotificationID)) {
          return {{}, Mismatch("notificationId", m.value, "integer")};
        }
      }
    }
    out.push_back(std::move(n));
  }
  return {std::move(out), {}};
}

errors::Result<FetchResult> DecodeResult(std::string_view body) {
  auto [doc, err] = sharesrv::json::Parse(body);
  if (err) return {{}, err};
  FetchResult r;
  if (doc.IsNull()) return {std::move(r), {}};
  if (doc.kind != JsonValue::Kind::kObject) return {{}, Mismatch("the release", doc, "object")};
  // The branches below use these positions: 0 the name, 1 the configurations, 2 the release key.
  static constexpr std::string_view kKeys[] = {"namespaceName", "configurations", "releaseKey"};
  for (const auto& m : doc.members) {
    int idx = sharesrv::json::MatchKey(kKeys, m.key);
    if (idx == 0) {
      if (auto e = ReadText(m.value, "namespaceName", r.NamespaceName)) return {{}, e};
    } else if (idx == 2) {
      if (auto e = ReadText(m.value, "releaseKey", r.ReleaseKey)) return {{}, e};
    } else if (idx == 1 && !m.value.IsNull()) {
      if (m.value.kind != JsonValue::Kind::kObject)
        return {{}, Mismatch("configurations", m.value, "object")};
      // If the member occurs twice, the later object replaces the earlier one instead of merging
      // with it.
      r.Configurations.clear();
      for (const auto& kv : m.value.members) {
        // Fresh for each entry, so a null value becomes empty text and not the previous entry's
        // value.
        std::string v;
        if (auto e = ReadText(kv.value, "a configuration value", v)) return {{}, e};
        r.Configurations.insert_or_assign(kv.key, std::move(v));
      }
    }
  }
  return {std::move(r), {}};
}

}  // namespace sarnic
