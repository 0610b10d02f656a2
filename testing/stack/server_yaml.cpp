#include "testing/stack/server_yaml.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "config/example.h"
#include "libs/sarnic/value.h"
#include "pkg/json/quote.h"

namespace sharesrv::stack {
namespace {

using sarnic::Value;

Value Text(const std::string& s) {
  return Value::Text(s);
}

Value Int(int64_t n) {
  Value v;
  v.kind = Value::Kind::kInt;
  v.integer = n;
  return v;
}

// Sets the entry at `path` (map keys from the top), making maps on the way
// and appending a key the example lacks.
void Set(Value& doc, std::initializer_list<std::string_view> path, Value v) {
  Value* at = &doc;
  for (std::string_view key : path) {
    if (at->kind != Value::Kind::kMap) *at = Value::Map();
    Value* next = nullptr;
    for (auto& e : at->map) {
      if (e.first == key) next = &e.second;
    }
    if (next == nullptr) {
      at->map.emplace_back(std::string(key), Value());
      next = &at->map.back().second;
    }
    at = next;
  }
  *at = std::move(v);
}

bool PlainKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// A text YAML reads back as the same text when written plain: a letter
// first, then letters, digits and "_.-/", and no word the core schema
// reads as a flag or as nothing.
bool PlainText(std::string_view t) {
  if (t.empty() || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-' || c == '/';
    if (!ok) return false;
  }
  std::string lower;
  for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char* word : {"true", "false", "null", "yes", "no", "on", "off", "y", "n"}) {
    if (lower == word) return false;
  }
  return true;
}

// Scalars and lists in JSON form, which YAML reads as flow nodes; texts
// that are not plain become double-quoted scalars, so a password with any
// character stays intact.
void WriteFlow(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.integer);
      break;
    case Value::Kind::kFloat:
      out += fmt::format("{}", v.number);
      break;
    case Value::Kind::kString:
      if (PlainText(v.text)) {
        out += v.text;
      } else {
        json::AppendQuoted(out, v.text);
      }
      break;
    case Value::Kind::kList:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ", ";
        WriteFlow(out, v.items[i]);
      }
      out += ']';
      break;
    case Value::Kind::kMap:
      out += '{';
      for (size_t i = 0; i < v.map.size(); ++i) {
        if (i > 0) out += ", ";
        json::AppendQuoted(out, v.map[i].first);
        out += ": ";
        WriteFlow(out, v.map[i].second);
      }
      out += '}';
      break;
  }
}

// A map in block form, one key a line, nested maps indented by two.
void WriteBlock(std::string& out, const Value& map, int indent) {
  for (const auto& [key, value] : map.map) {
    out.append(static_cast<size_t>(indent), ' ');
    if (PlainKey(key)) {
      out += key;
    } else {
      json::AppendQuoted(out, key);
    }
    out += ':';
    if (value.kind == Value::Kind::kMap && !value.map.empty()) {
      out += '\n';
      WriteBlock(out, value, indent + 2);
    } else {
      out += ' ';
      WriteFlow(out, value);
      out += '\n';
    }
  }
}

}  // namespace

std::string ServerYaml(const StackAddrs& a) {
  auto [doc, err] = sarnic::ParseYAML(config::ExampleYaml());
  if (err || doc.kind != Value::Kind::kMap) {
    // The example is checked by config's tests; a build that breaks it
    // cannot run a stack.
    std::fprintf(stderr, "config/server.example.yaml does not parse: %s\n",
                 err ? err.Text().c_str() : "not a map");
    std::abort();
  }
  Set(doc, {"runmode"}, Text("debug"));
  Set(doc, {"rpc_port"}, Int(a.rpc_port));
  Set(doc, {"http_port"}, Int(a.http_port));
  Set(doc, {"mysql", "addr"}, Text(a.mysql_addr));
  Set(doc, {"mysql", "user"}, Text(a.mysql_user));
  Set(doc, {"mysql", "password"}, Text(a.mysql_password));
  Value dbs;
  dbs.kind = Value::Kind::kList;
  dbs.items.push_back(Text(a.mysql_db));
  Set(doc, {"mysql", "db"}, std::move(dbs));
  for (const char* section : {"redis", "award_redis"}) {
    Set(doc, {section, "addr"}, Text(a.redis_addr));
    Set(doc, {section, "password"}, Text(a.redis_password));
  }
  Set(doc, {"nacos", "ip"}, Text("127.0.0.1"));
  Set(doc, {"nacos", "port"}, Int(a.nacos_port));
  Set(doc, {"log", "file"}, Text(""));
  Set(doc, {"log", "level"}, Text(a.log_level));
  Set(doc, {"prop_server", "addr"}, Text("127.0.0.1"));
  Set(doc, {"prop_server", "port"}, Int(a.prop_port));
  Value brokers;
  brokers.kind = Value::Kind::kList;
  brokers.items.push_back(Text(a.kafka_bootstrap));
  Set(doc, {"kafka", "brokers"}, std::move(brokers));
  Set(doc, {"kafka", "topic_statistics"}, Text(a.kafka_topic));

  std::string out =
      "# Made by the local stack from config/server.example.yaml: run mode debug,\n"
      "# every address on 127.0.0.1, the stack's ports and passwords.\n";
  WriteBlock(out, doc, 0);
  return out;
}

}  // namespace sharesrv::stack
