/*
 * Builds the client's settings from environment variables or from a JSON file, and writes settings
 * back as JSON. Both readers return either a filled Conf or an empty one with an error, so a
 * caller never sees half-read settings. The file reader parses the whole document first, then
 * matches each member to a known key and checks its kind before storing it.
 */
#include "libs/sarnic/conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "libs/sarnic/json_kind.h"
#include "pkg/json/quote.h"
#include "pkg/json/value.h"

namespace sarnic {
namespace {

// An unset variable and an empty one give the same empty text, so callers cannot tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece, not
// an empty list.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    // On the last piece pos is npos and the length is huge; substr cuts it at the end of the text.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

using JsonValue = sharesrv::json::Value;

// Names the setting and the kinds, never the value.
errors::Error WantKind(std::string_view key, const JsonValue& v, JsonValue::Kind kind,
                       std::string_view what) {
  if (v.kind == kind) return {};
  return errors::Errorf("json: cannot read a {} into the {} setting {}", JSONKind(v), what, key);
}

}  // namespace

errors::Result<Conf> NewConfWithENV() {
  Conf c;
  c.AppID = Env("sarnic_appid");
  c.Cluster = Env("sarnic_cluster");
  if (c.Cluster.empty()) c.Cluster = "default";
  c.NameSpaceNames = Split(Env("sarnic_namespaces"), ',');
  c.IP = Env("sarnic_ip");
  c.TagName = Env("sarnic_tagname");
  std::string mode = Env("sarnic_onenamespacemode");
  // Compared exactly, so "true" or "YES" leaves the mode off.
  c.OneNamespaceMode = mode == "1" || mode == "yes";
  // Only the application and the address are required; EnableLocalCache has no variable and keeps
  // its default.
  if (c.AppID.empty() || c.IP.empty()) return {Conf(), errors::New("environment variable not set")};
  return {std::move(c), {}};
}

errors::Result<Conf> NewConf(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    // errno is read at once, before another library call can change it.
    auto err = errors::Errorf("open {}: {}", name, std::strerror(errno));
    std::printf("err: %s\n", err.Text().c_str());
    std::fflush(stdout);
    return {Conf(), err};
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto [doc, err] = sharesrv::json::Parse(buf.str());
  if (err) return {Conf(), err};
  if (doc.kind != JsonValue::Kind::kObject) {
    return {Conf(), errors::Errorf("json: cannot read a {} into the settings", JSONKind(doc))};
  }
  // The position of a key is its case number in the switch below, so the two must be changed
  // together.
  static constexpr std::string_view kKeys[] = {
      "appId",   "cluster",           "namespaceNames", "ip", "oneNamespaceMode",
      "tagname", "enable_local_cache"};
  Conf c;
  for (const auto& m : doc.members) {
    int idx = sharesrv::json::MatchKey(kKeys, m.key);
    // Unknown keys are skipped, and null leaves the default in place.
    if (idx < 0 || m.value.IsNull()) continue;
    const JsonValue& v = m.value;
    std::string_view key = kKeys[idx];
    std::string* text = nullptr;
    bool* flag = nullptr;
    switch (idx) {
      case 0:
        text = &c.AppID;
        break;
      case 1:
        text = &c.Cluster;
        break;
      case 3:
        text = &c.IP;
        break;
      case 5:
        text = &c.TagName;
        break;
      case 4:
        flag = &c.OneNamespaceMode;
        break;
      case 6:
        flag = &c.EnableLocalCache;
        break;
      case 2: {
        if (auto e = WantKind(key, v, JsonValue::Kind::kArray, "list")) return {Conf(), e};
        // Replaces the list instead of adding to it, should the key match more than once.
        c.NameSpaceNames.clear();
        for (const auto& item : v.items) {
          if (auto e = WantKind(key, item, JsonValue::Kind::kString, "text")) return {Conf(), e};
          c.NameSpaceNames.push_back(item.text);
        }
        break;
      }
    }
    // At most one of text and flag is set; the list was already stored in the switch.
    if (text) {
      if (auto e = WantKind(key, v, JsonValue::Kind::kString, "text")) return {Conf(), e};
      *text = v.text;
    }
    if (flag) {
      if (auto e = WantKind(key, v, JsonValue::Kind::kBool, "flag")) return {Conf(), e};
      *flag = v.boolean;
    }
  }
  return {std::move(c), {}};
}

std::string ToJSON(const Conf& c) {
  using sharesrv::json::AppendQuoted;
  std::string out = "{";
  // Each entry ends with a comma, which is valid only because enable_local_cache is always written
  // last.
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    AppendQuoted(out, key);
    out += ':';
    AppendQuoted(out, v);
    out += ',';
  };
  text("appId", c.AppID);
  text("cluster", c.Cluster);
  if (!c.NameSpaceNames.empty()) {
    out += "\"namespaceNames\":[";
    for (size_t i = 0; i < c.NameSpaceNames.size(); ++i) {
      if (i > 0) out += ',';
      AppendQuoted(out, c.NameSpaceNames[i]);
    }
    out += "],";
  }
  text("ip", c.IP);
  if (c.OneNamespaceMode) out += "\"oneNamespaceMode\":true,";
  text("tagname", c.TagName);
  // Written even when false, so the object never ends in a comma: a Conf with nothing set gives
  // {"enable_local_cache":false}.
  out += "\"enable_local_cache\":";
  out += c.EnableLocalCache ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace sarnic
