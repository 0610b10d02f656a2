/*
 * Checks how namespace names and contents shape the generic value, and that caches are shared,
 * dumped and replaced as a set.
 */
#include "libs/sarnic/cache.h"

#include <gtest/gtest.h>

#include "testing/harness/process.h"

namespace sarnic {
namespace {

// Searches in order, since the value's map is a list of pairs; the pointer is good only while map
// lives.
const Value* Find(const Value& map, const std::string& key) {
  for (const auto& [k, v] : map.map) {
    if (k == key) return &v;
  }
  return nullptr;
}

TEST(NamespaceCache, GenericValueByNamespaceName) {
  NamespaceCache caches;
  caches.MustGetCache("server.yaml")->Set("content", "");
  caches.MustGetCache("app.json")->Set("content", "not json");
  caches.MustGetCache("good.json")->Set("content", R"({"a":1})");
  caches.MustGetCache("config.yaml.json")->Set("content", "a: 1\n");
  caches.MustGetCache("bad.yaml")->Set("content", "a: [1");
  caches.MustGetCache("flat")->Set("port", "8080");
  caches.MustGetCache("nocontent.yaml")->Set("other", "x");
  Value g = caches.Generic();

  EXPECT_FALSE(Find(g, "server.yaml"));  // empty content contributes nothing
  EXPECT_FALSE(Find(g, "nocontent.yaml"));
  // Unlike the two above, these have content, but it does not parse: the entry is present and
  // empty.
  for (const char* empty : {"app.json", "bad.yaml"}) {
    const Value* v = Find(g, empty);
    ASSERT_TRUE(v) << empty;
    EXPECT_EQ(v->kind, Value::Kind::kMap) << empty;
    EXPECT_TRUE(v->map.empty()) << empty;
  }
  EXPECT_EQ(Find(g, "good.json")->map.at(0).second.kind, Value::Kind::kInt);
  // Read as YAML: the same text is not JSON.
  EXPECT_EQ(Find(g, "config.yaml.json")->map.at(0).second.integer, 1);
  // Flat pairs stay texts.
  EXPECT_EQ(Find(g, "flat")->map.at(0).second.kind, Value::Kind::kString);
}

TEST(NamespaceCache, OneCachePerNamespaceAndLoadDrainsFirst) {
  NamespaceCache caches;
  auto a = caches.MustGetCache("a");
  // Compares pointers: both calls must give the same cache, not an equal one.
  EXPECT_EQ(a, caches.MustGetCache("a"));
  a->Set("k", "v");
  EXPECT_EQ(caches.Snapshot(), (NamespaceMap{{"a", {{"k", "v"}}}}));

  std::string dir = sharesrv::testkit::MakeTempDir("sarnic-cache");
  ASSERT_FALSE(caches.Dump(dir + "/backup"));
  // Added after the dump, so it must be gone once the backup is loaded.
  caches.MustGetCache("b")->Set("x", "");
  ASSERT_FALSE(caches.Load(dir + "/backup"));
  EXPECT_EQ(caches.Snapshot(), (NamespaceMap{{"a", {{"k", "v"}}}}));
  // The failed read comes after the old contents are dropped, so nothing remains.
  EXPECT_TRUE(caches.Load(dir + "/missing"));
  EXPECT_TRUE(caches.Snapshot().empty());
  sharesrv::testkit::RemoveTree(dir);
}

}  // namespace
}  // namespace sarnic
