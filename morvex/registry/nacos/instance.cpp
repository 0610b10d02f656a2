/*
 * Turns the JSON replies of Nacos into instances and beat codes, checking the kind of each member
 * before using it. ParseInstanceList parses the body, finds the `hosts` array and hands each
 * element to ReadHost, which fills one Instance or names the reason it cannot. ParseBeatCode takes
 * the same way for a single number. Problems travel back as the error half of a Result.
 */
#include "morvex/registry/nacos/instance.h"

#include <string>

#include "pkg/json/value.h"

namespace morvex::nacos {
namespace {

namespace json = sharesrv::json;

// Returns a pointer into `obj`, valid only as long as `obj` lives, or null when the key is absent.
const json::Value* Find(const json::Value& obj, std::string_view key) {
  // The last of repeated keys wins, as in Nacos' own reader.
  const json::Value* found = nullptr;
  for (const auto& m : obj.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A bool member; `def` when absent or null; false in `ok` for another kind.
bool ReadBool(const json::Value& obj, std::string_view key, bool def, bool& ok) {
  const json::Value* v = Find(obj, key);
  if (v == nullptr || v->IsNull()) return def;
  if (v->kind != json::Value::Kind::kBool) {
    // Only ever set to false, so several calls can share one flag and the caller tests it once at
    // the end.
    ok = false;
    return def;
  }
  return v->boolean;
}

errors::Error Bad(std::string_view why) {
  return errors::Errorf("nacos: bad instance list: {}", why);
}

errors::Result<Instance> ReadHost(const json::Value& h) {
  Instance inst;
  if (h.kind != json::Value::Kind::kObject) return {inst, Bad("host is not an object")};
  const json::Value* ip = Find(h, "ip");
  if (ip == nullptr || ip->kind != json::Value::Kind::kString)
    return {inst, Bad("host without ip")};
  inst.ip = ip->text;
  const json::Value* port = Find(h, "port");
  uint64_t p = 0;
  // The number is read from its literal text, so -1, 1.5 and 70000 are all refused instead of
  // being wrapped or rounded to some port.
  if (port == nullptr || port->kind != json::Value::Kind::kNumber ||
      !json::LiteralToUint64(port->text, p) || p > 65535) {
    return {inst, Bad("host without a valid port")};
  }
  inst.port = p;
  // Absent or null leaves the weight at 0; a quoted number such as "10" is an error.
  if (const json::Value* w = Find(h, "weight"); w != nullptr && !w->IsNull()) {
    if (w->kind != json::Value::Kind::kNumber || !json::LiteralToDouble(w->text, inst.weight)) {
      return {inst, Bad("weight is not a number")};
    }
  }
  bool ok = true;
  inst.enabled = ReadBool(h, "enabled", true, ok);
  // Nacos writes "healthy"; older servers "valid" as well.
  const bool has_healthy = Find(h, "healthy") != nullptr;
  // The presence of the key decides, not its value: with "healthy":null and "valid":true the
  // instance is not valid.
  inst.valid = has_healthy ? ReadBool(h, "healthy", false, ok) : ReadBool(h, "valid", false, ok);
  inst.ephemeral = ReadBool(h, "ephemeral", true, ok);
  if (!ok) return {inst, Bad("a flag is not a bool")};
  // An unexpected kind here, or in the metadata below, is skipped rather than failing the host.
  if (const json::Value* c = Find(h, "clusterName");
      c != nullptr && c->kind == json::Value::Kind::kString) {
    inst.clusterName = c->text;
  }
  if (const json::Value* md = Find(h, "metadata");
      md != nullptr && md->kind == json::Value::Kind::kObject) {
    for (const auto& m : md->members) {
      // {"zone":"a","n":1} keeps only zone; numbers are not converted to text.
      if (m.value.kind == json::Value::Kind::kString) inst.metadata[m.key] = m.value.text;
    }
  }
  return {std::move(inst), {}};
}

}  // namespace

errors::Result<std::vector<Instance>> ParseInstanceList(std::string_view body) {
  std::vector<Instance> out;
  auto [doc, err] = json::Parse(body);
  if (err) return {std::move(out), errors::Wrap(err, "nacos: bad instance list")};
  if (doc.kind != json::Value::Kind::kObject) return {std::move(out), Bad("not an object")};
  const json::Value* hosts = Find(doc, "hosts");
  if (hosts == nullptr || hosts->IsNull()) return {std::move(out), {}};
  if (hosts->kind != json::Value::Kind::kArray)
    return {std::move(out), Bad("hosts is not an array")};
  out.reserve(hosts->items.size());
  for (const auto& h : hosts->items) {
    auto [inst, herr] = ReadHost(h);
    // One bad host fails the whole reply, and the hosts read before it are dropped, so the caller
    // never takes a partial list for the full one.
    if (herr) return {std::vector<Instance>{}, herr};
    out.push_back(std::move(inst));
  }
  return {std::move(out), {}};
}

errors::Result<int64_t> ParseBeatCode(std::string_view body) {
  auto [doc, err] = json::Parse(body);
  if (err) return {0, errors::Wrap(err, "nacos: bad beat reply")};
  if (doc.kind != json::Value::Kind::kObject)
    return {0, errors::New("nacos: bad beat reply: not an object")};
  const json::Value* code = Find(doc, "code");
  int64_t c = 0;
  // The code must be an integer literal: "20404" in quotes and 1.5 both fail. An unknown code is
  // still returned, for the caller to judge.
  if (code == nullptr || code->kind != json::Value::Kind::kNumber ||
      !json::LiteralToInt64(code->text, c)) {
    return {0, errors::New("nacos: bad beat reply: no code")};
  }
  return {c, {}};
}

}  // namespace morvex::nacos
