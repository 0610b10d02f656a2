/*
 * Runs the loader over a map and counts reads, to show when a value is published, reused or read
 * again. It all happens on one thread, so a read overlapping a drop is made by calling Drop from
 * inside the read.
 */
#include "internal/utils/loader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace sharesrv::utils {
namespace {

// A loader over a plain map standing in for the cache.
struct Fixture {
  Loader<std::string> loader;
  std::map<std::string, std::shared_ptr<const std::string>> published;
  int reads = 0;

  // Adapts a source of plain text to the loader's hooks: a success is wrapped in a shared pointer,
  // an error passes on with a null one. The hooks capture by reference, which holds because they
  // are used before Get returns.
  errors::Result<std::shared_ptr<const std::string>> Get(
      const std::string& key, const std::function<errors::Result<std::string>()>& source) {
    return loader.Get(key, {.cached =
                                [&]() -> std::shared_ptr<const std::string> {
                                  auto it = published.find(key);
                                  return it == published.end() ? nullptr : it->second;
                                },
                            .read =
                                [&]() -> errors::Result<std::shared_ptr<const std::string>> {
                                  ++reads;
                                  auto [v, err] = source();
                                  if (err) return {nullptr, err};
                                  return {std::make_shared<const std::string>(v), {}};
                                },
                            .publish = [&](auto v) { published[key] = v; }});
  }
};

TEST(Loader, PublishesAfterSuccessOnlyAndReadsAgainAfterAFailure) {
  Fixture f;
  auto [v, err] = f.Get("k", [] { return errors::Result<std::string>{"", errors::New("down")}; });
  EXPECT_EQ(err.Text(), "down");
  EXPECT_TRUE(f.published.empty());

  auto [v2, err2] = f.Get("k", [] { return errors::Result<std::string>{"rows", {}}; });
  ASSERT_FALSE(err2);
  EXPECT_EQ(*v2, "rows");
  EXPECT_EQ(f.published.count("k"), 1u);

  auto [v3, err3] = f.Get("k", [] { return errors::Result<std::string>{"other", {}}; });
  EXPECT_EQ(*v3, "rows");  // published: not read again
  // The failure and the first success count; the third call ends at the cached hook.
  EXPECT_EQ(f.reads, 2);
}

TEST(Loader, AReadOverlappingADropIsNotPublished) {
  Fixture f;
  // Drop can lock here because the loader does not hold its mutex during a read. The generation
  // goes from 0 to 1, so it no longer equals the value noted before the read and publish is
  // skipped.
  auto [v, err] = f.Get("k", [&] {
    // A change event arrives while the rows are read.
    f.loader.Drop([&] { f.published.clear(); });
    return errors::Result<std::string>{"stale", {}};
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(*v, "stale");  // still answers its own caller
  EXPECT_TRUE(f.published.empty());
  auto [v2, err2] = f.Get("k", [] { return errors::Result<std::string>{"fresh", {}}; });
  EXPECT_EQ(*v2, "fresh");
  EXPECT_EQ(f.published.count("k"), 1u);
}

}  // namespace
}  // namespace sharesrv::utils
