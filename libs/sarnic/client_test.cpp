/*
 * Drives the client end to end against a scripted configuration centre: tests publish releases or
 * force statuses and stalls there, then check the requests it recorded, the client's values and
 * the backup file. The fixture gives each test a new centre and temp directory, and short
 * intervals so that poll cycles follow quickly. Start returns after the first cycle, so its
 * effects are asserted directly, while work of the poll loop and the callback thread is awaited
 * with WaitUntil. Some tests skip Start and call HandleResult or HandleNamespaceUpdate themselves,
 * which keeps the poll loop out of the way.
 */
#include "libs/sarnic/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/utils/ip.h"
#include "testing/configcentre/configcentre.h"
#include "testing/harness/process.h"
#include "testing/harness/wait.h"

namespace sarnic {
namespace {

using namespace std::chrono_literals;
using sharesrv::testkit::ConfigCentre;

struct Flat {
  std::string A;
  std::string B;
};
// The tag name "config" here has to equal the TagName set in MakeConf, as Unmarshal looks fields
// up under that name.
constexpr Field<Flat> kFlat[] = {Bind<&Flat::A>("A", {{"config", "a"}}),
                                 Bind<&Flat::B>("B", {{"config", "b"}})};
// The pointer only selects the overload and is not read. The span refers to a namespace-scope
// array, so it stays valid after the return.
std::span<const Field<Flat>> SarnicFields(const Flat*) {
  return kFlat;
}

// The fields are pointers so that a namespace which contributed nothing (null) can be told from
// one decoded into an empty record (set, with empty members). DecodingRules relies on the
// difference.
struct Doc {
  std::shared_ptr<const Flat> App;    // namespace "app.yaml"
  std::shared_ptr<const Flat> Plain;  // namespace "plain"
};
constexpr Field<Doc> kDoc[] = {Bind<&Doc::App>("App", {{"config", "app.yaml"}}),
                               Bind<&Doc::Plain>("Plain", {{"config", "plain"}})};
std::span<const Field<Doc>> SarnicFields(const Doc*) {
  return kDoc;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sharesrv::testkit::MakeTempDir("sarnic-client");
    ConfigCentre::Options o;
    o.hold = 300ms;
    centre_ = std::make_unique<ConfigCentre>(o);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a centre
    // that did not start.
    ASSERT_TRUE(centre_->Start()) << centre_->error();
  }
  // Clients local to a test body are destroyed, and so stopped, before this runs. A client that
  // outlives the body has to be stopped first, as PackageLevel does.
  void TearDown() override {
    centre_.reset();
    sharesrv::testkit::RemoveTree(dir_);
  }

  // Reads the centre's address, so it can only be called once SetUp has started the centre.
  Conf MakeConf(std::vector<std::string> namespaces = {"app.yaml"}) const {
    Conf c;
    c.AppID = "app1";
    c.Cluster = "default";
    c.IP = centre_->Addr();
    c.NameSpaceNames = std::move(namespaces);
    c.TagName = "config";
    return c;
  }
  // Pointing dir at the temp directory keeps the backup file and sarnic.json of one test away from
  // the others. The 500ms fetch timeout is what ends the stalled fetch in
  // TimeOutsAndStopAreBounded.
  Options MakeOptions() const {
    Options o;
    o.poll_interval = 20ms;
    o.poll_timeout = 2s;
    o.fetch_timeout = 500ms;
    o.dir = dir_;
    return o;
  }

  std::string dir_;
  std::unique_ptr<ConfigCentre> centre_;
};

TEST_F(ClientTest, FirstCycleFetchesWithTheExactRequests) {
  // Has to come before the publish, because it names the release made next.
  centre_->SetNextReleaseKey("20261217+r1");
  centre_->PublishContent("app.yaml", "a: one\nb: two\n");
  Client client(MakeConf(), MakeOptions());
  ASSERT_FALSE(client.Start());
  auto targets = centre_->Targets();
  // At least two, not exactly two: once Start has returned, the poll loop may already have sent
  // another request.
  ASSERT_GE(targets.size(), 2u);
  // Percent-decoded, the parameter is [{"namespaceName":"app.yaml","notificationId":-1}]; -1
  // stands for a namespace with no notification handled yet.
  EXPECT_EQ(targets[0],
            "/notifications/v2?appId=app1&cluster=default&notifications="
            "%5B%7B%22namespaceName%22%3A%22app.yaml%22%2C%22notificationId%22%3A-1%7D%5D");
  // The release key is empty because no release has been applied so far.
  EXPECT_EQ(targets[1],
            "/configs/app1/default/app.yaml?releaseKey=&ip=" + sharesrv::utils::GetInternalIP());
  int64_t id = 0;
  ASSERT_TRUE(client.notifications().Get("app.yaml", id));
  EXPECT_EQ(id, 1);

  Doc d;
  ASSERT_FALSE(client.Unmarshal(d));
  ASSERT_TRUE(d.App);
  EXPECT_EQ(d.App->A, "one");
  EXPECT_EQ(d.App->B, "two");
  // Null, since no namespace called "plain" is configured or announced here.
  EXPECT_FALSE(d.Plain);

  // Asked again for the same release, the centre recognises the key with
  // its "+" and answers 304.
  size_t unchanged = centre_->CountStatus(304);
  ASSERT_FALSE(client.HandleNamespaceUpdate("app.yaml"));
  EXPECT_EQ(centre_->Targets().back(), "/configs/app1/default/app.yaml?releaseKey=20261217+r1&ip=" +
                                           sharesrv::utils::GetInternalIP());
  EXPECT_EQ(centre_->CountStatus(304), unchanged + 1);

  // The next fetch carries the release key as the centre gave it.
  centre_->PublishContent("app.yaml", "a: three\n");
  ASSERT_TRUE(sharesrv::testkit::WaitUntil([&] {
    return centre_->CountTargets("/configs/app1/default/app.yaml?releaseKey=20261217+r1&") == 1;
  }));
}

TEST_F(ClientTest, ChangesReachTheCallbackOneAtATime) {
  centre_->Publish("plain", {{"a", "1"}, {"b", "2"}});
  Client client(MakeConf({"plain"}), MakeOptions());
  ASSERT_FALSE(client.Start());  // the first cycle's event has nobody to go to
  std::mutex mu;
  std::vector<ChangeEvent> events;
  std::atomic<int> running{0}, overlap{0};
  client.OnConfigChange([&](const ChangeEvent& ev) {
    // fetch_add returns the count before the increment, so anything but 0 means another call is
    // still inside the callback.
    if (running.fetch_add(1) != 0) overlap++;
    // Stretches each call, so that two overlapping ones would have time to meet.
    std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lock(mu);
      events.push_back(ev);
    }
    running.fetch_sub(1);
  });
  // A release replaces the whole namespace. Going from {a:1, b:2} to {b:3, c:4} gives three
  // changes in one event: a deleted, b modified, c added.
  centre_->Publish("plain", {{"b", "3"}, {"c", "4"}});
  // The second release must wait for the first event; published straight away, both could be
  // picked up by a single fetch and give one event instead of two.
  ASSERT_TRUE(sharesrv::testkit::WaitUntil([&] {
    std::lock_guard lock(mu);
    return events.size() == 1;
  }));
  // Only c differs from the previous release (4 to 5), so the second event must not mention b.
  centre_->Publish("plain", {{"b", "3"}, {"c", "5"}});
  ASSERT_TRUE(sharesrv::testkit::WaitUntil([&] {
    std::lock_guard lock(mu);
    return events.size() == 2;
  }));
  std::lock_guard lock(mu);
  const auto& first = events[0];
  EXPECT_EQ(first.Namespace, "plain");
  ASSERT_EQ(first.Changes.size(), 3u);
  EXPECT_EQ(first.Changes.at("a").ChangeType, ChangeType::DELETE);
  EXPECT_EQ(first.Changes.at("a").OldValue, "1");
  EXPECT_EQ(first.Changes.at("a").NewValue, "");
  EXPECT_EQ(first.Changes.at("b").ChangeType, ChangeType::MODIFY);
  EXPECT_EQ(first.Changes.at("b").OldValue, "2");
  EXPECT_EQ(first.Changes.at("b").NewValue, "3");
  EXPECT_EQ(first.Changes.at("c").ChangeType, ChangeType::ADD);
  ASSERT_EQ(events[1].Changes.size(), 1u);
  EXPECT_EQ(events[1].Changes.at("c").NewValue, "5");
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(client.GetStringValueWithNameSpace("plain", "c", "d"), "5");
  // The deleted key is gone from the cache too, so the reader falls back to the default.
  EXPECT_EQ(client.GetStringValueWithNameSpace("plain", "a", "d"), "d");
}

// Start is not called, so no loop runs and every event comes straight from the HandleResult calls,
// whose arguments are the namespace, its pairs and the release key.
TEST_F(ClientTest, HandleResultEvents) {
  Client client(MakeConf());
  auto ev = client.HandleResult({"n", {{"a", "1"}, {"b", "2"}}, "r1"});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Changes.size(), 2u);
  EXPECT_EQ(ev->Changes.at("a").ChangeType, ChangeType::ADD);
  EXPECT_EQ(ev->Changes.at("a").OldValue, "");
  // Equal pairs: no event, but the release key is kept.
  EXPECT_FALSE(client.HandleResult({"n", {{"a", "1"}, {"b", "2"}}, "r2"}));
  EXPECT_FALSE(client.HandleNamespaceUpdate("n"));  // the centre has no "n": 404, handled
  // The key in the request shows that r2 replaced r1 although the pairs were equal and no event
  // came out.
  EXPECT_NE(centre_->Targets().back().find("releaseKey=r2&"), std::string::npos);
  // No configurations: every key goes.
  auto gone = client.HandleResult({"n", {}, "r3"});
  // An empty release is still a change: the cached a and b are both reported as deleted.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Changes.size(), 2u);
  EXPECT_TRUE(client.GetAllKeys("n").empty());
  EXPECT_EQ(String(ChangeType::DELETE), "DELETE");
  // A value outside the enumeration still has to give a text, spelled exactly like this.
  EXPECT_EQ(String(static_cast<ChangeType>(7)), "UNKNOW");
}

TEST_F(ClientTest, ReleaseKeysReachTheCentreAsTheyWereGiven) {
  // Each key is fetched with, then the same release is asked for again: the
  // centre must read the key back exactly and answer 304.
  const std::string keys[] = {
      "20261217+r1", "r 1", "r#1", "r&ip=x", "50%", "%2B", "ü", "a\tb", "a=b/c?d:@!$'()*,;~",
  };
  Client client(MakeConf({"plain"}), MakeOptions());
  int n = 0;
  // Without a running loop each request comes from this thread, so the last recorded target and
  // the count of 304 answers belong to the call just made. Sent unescaped, "r&ip=x" would end the
  // parameter early and "%2B" would be read back as a plus.
  for (const auto& key : keys) {
    centre_->SetNextReleaseKey(key);
    // The value changes every round (0, 1, 2, ...), so the check against n - 1 below proves that
    // this round's release was fetched and not an older one kept.
    centre_->Publish("plain", {{"a", std::to_string(n++)}});
    auto err = client.HandleNamespaceUpdate("plain");
    ASSERT_FALSE(err) << key << ": " << err.Text();
    ASSERT_EQ(client.GetStringValueWithNameSpace("plain", "a", ""), std::to_string(n - 1)) << key;
    size_t unchanged = centre_->CountStatus(304);
    err = client.HandleNamespaceUpdate("plain");
    ASSERT_FALSE(err) << key << ": " << err.Text();
    EXPECT_EQ(centre_->CountStatus(304), unchanged + 1)
        << key << " sent as " << centre_->Targets().back();
  }
}

// Each status is met by a new client on its first fetch. With 404, Start succeeds and the id moves
// from -1 to 1; with 503, Start fails, the error text contains "503" and the id stays -1. Either
// way nothing is cached.
TEST_F(ClientTest, FetchStatuses) {
  centre_->Publish("plain", {{"a", "1"}});
  struct Case {
    int status;
    bool failure;
  };
  // Redirects count as failures, not as something to follow.
  const Case cases[] = {{304, false}, {404, false}, {403, false}, {500, true},
                        {503, true},  {302, true},  {301, true}};
  for (const auto& c : cases) {
    Client client(MakeConf({"plain"}), MakeOptions());
    centre_->SetFetchStatus(c.status);
    auto err = client.Start();
    int64_t id = 0;
    // The namespace is listed from the settings, so it has an id even when its fetch failed.
    ASSERT_TRUE(client.notifications().Get("plain", id));
    if (c.failure) {
      ASSERT_TRUE(err) << c.status;
      EXPECT_NE(err.Text().find(std::to_string(c.status)), std::string::npos) << err.Text();
      EXPECT_EQ(id, -1) << c.status;  // asked again next cycle
    } else {
      EXPECT_FALSE(err) << c.status << " " << err.Text();
      EXPECT_EQ(id, 1) << c.status;
    }
    EXPECT_TRUE(client.GetAllKeys("plain").empty()) << c.status;
  }
}

// The settings name only app.yaml. The centre announces "extra" unasked, and the client must fetch
// it in the same cycle and list it in its notifications from then on.
TEST_F(ClientTest, UnlistedNamespacesAreFollowed) {
  centre_->PublishContent("app.yaml", "a: x\n");
  centre_->Publish("extra", {{"k", "v"}});
  centre_->AnnounceUnlisted(true);
  Client client(MakeConf(), MakeOptions());
  ASSERT_FALSE(client.Start());
  EXPECT_EQ(client.GetStringValueWithNameSpace("extra", "k", ""), "v");
  int64_t id = 0;
  ASSERT_TRUE(client.notifications().Get("extra", id));
  // The centre numbers releases across namespaces: app.yaml was published first and got 1, "extra"
  // got 2.
  EXPECT_EQ(id, 2);
  EXPECT_NE(
      client.notifications().ToString().find(R"({"namespaceName":"extra","notificationId":2})"),
      std::string::npos);
}

TEST_F(ClientTest, TimeOutsAndStopAreBounded) {
  centre_->PublishContent("app.yaml", "a: x\n");
  centre_->StallFetches(true);
  {
    Client client(MakeConf(), MakeOptions());
    auto t0 = std::chrono::steady_clock::now();
    auto err = client.Start();
    // The backup is off in these settings, so a timed-out fetch has nothing to fall back on and
    // Start reports the failure.
    ASSERT_TRUE(err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  centre_->StallFetches(false);
  centre_->StallPolls(true);
  Options o = MakeOptions();
  // The polls now stall, so this shorter timeout is what ends the first cycle with an error.
  o.poll_timeout = 300ms;
  {
    Client client(MakeConf(), o);
    EXPECT_TRUE(client.Start());
  }
  // A running loop stuck in a long poll ends promptly on Stop.
  centre_->StallPolls(false);
  // Far longer than the 5s limit checked below, so a Stop that merely waited for the poll to time
  // out would fail the test.
  o.poll_timeout = 60s;
  Client client(MakeConf(), o);
  ASSERT_FALSE(client.Start());
  centre_->StallPolls(true);
  // The two failed clients sent one poll each and this client's Start a third, so a fourth shows
  // that the loop itself is polling.
  ASSERT_TRUE(
      sharesrv::testkit::WaitUntil([&] { return centre_->CountTargets("/notifications") >= 4; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

class BackupTest : public ClientTest {
 protected:
  Conf BackupConf() const {
    Conf c = MakeConf({"a", "b"});
    c.EnableLocalCache = true;
    return c;
  }
  // Spelled out by hand from the settings (app1, default) instead of asking Client::BackupPath, so
  // a change of the file's naming fails these tests.
  std::string BackupPath() const { return dir_ + "/.app1_default"; }
};

TEST_F(BackupTest, FirstCycleFailingWithoutBackup) {
  centre_->SetPollStatus(500);
  Client client(MakeConf(), MakeOptions());
  EXPECT_TRUE(client.Start());
  Conf with = BackupConf();
  Client other(with, MakeOptions());
  auto err = other.Start();  // backup on, but no file yet
  ASSERT_TRUE(err);
  // The error has to name the file that could not be loaded, not just the failed poll.
  EXPECT_NE(err.Text().find(".app1_default"), std::string::npos) << err.Text();
}

TEST_F(BackupTest, WrittenAfterTheFirstSuccessfulCycleAndLoadedWhenItFails) {
  centre_->Publish("a", {{"k", "a1"}, {"empty", ""}});
  centre_->Publish("b", {{"k", "b1"}, {"名", "ü"}});
  {
    Client client(BackupConf(), MakeOptions());
    ASSERT_FALSE(client.Start());
  }
  auto [saved, err] = ReadBackupFile(BackupPath());
  ASSERT_FALSE(err) << err.Text();
  // Includes an empty value and non-ASCII text, both of which must survive the trip through the
  // file.
  NamespaceMap want = {{"a", {{"k", "a1"}, {"empty", ""}}}, {"b", {{"k", "b1"}, {"名", "ü"}}}};
  EXPECT_EQ(saved, want);

  // New releases; b's fetch fails, so the first cycle fails after a was
  // fetched. The file must still hold both old namespaces, and the client
  // starts from it.
  centre_->Publish("a", {{"k", "a2"}});
  centre_->Publish("b", {{"k", "b2"}});
  centre_->SetFetchStatus(500, "b");
  Client client(BackupConf(), MakeOptions());
  // No error although the cycle failed: loading the backup counts as a successful start.
  ASSERT_FALSE(client.Start());
  EXPECT_EQ(ReadBackupFile(BackupPath()).first, want);
  EXPECT_EQ(client.GetStringValueWithNameSpace("a", "k", ""), "a1");
  EXPECT_EQ(client.GetStringValueWithNameSpace("b", "名", ""), "ü");

  // The loop fetches a again (its key and id were forgotten) but the cycle
  // fails on b: nothing is written yet.
  ASSERT_TRUE(sharesrv::testkit::WaitUntil(
      [&] { return client.GetStringValueWithNameSpace("a", "k", "") == "a2"; }));
  EXPECT_EQ(ReadBackupFile(BackupPath()).first, want);
  centre_->SetFetchStatus(0, "b");
  // The index operators turn a missing namespace or key into an empty text, so the condition is
  // just false until the file has been rewritten.
  ASSERT_TRUE(sharesrv::testkit::WaitUntil(
      [&] { return ReadBackupFile(BackupPath()).first["b"]["k"] == "b2"; }));
  // A write covers the whole cache, so the release of a held back earlier arrives together with
  // b's.
  EXPECT_EQ(ReadBackupFile(BackupPath()).first["a"]["k"], "a2");
}

TEST_F(BackupTest, AnEmptyFirstCycleKeepsTheOldFile) {
  NamespaceMap old = {{"a", {{"k", "v"}}}};
  ASSERT_FALSE(WriteBackupFile(BackupPath(), old));
  // The cycle succeeds but applies no release, so there is nothing to write and the old file must
  // survive, even though it lacks the followed namespace b.
  centre_->SetPollStatus(304);  // nothing announced
  Client client(BackupConf(), MakeOptions());
  ASSERT_FALSE(client.Start());
  EXPECT_EQ(ReadBackupFile(BackupPath()).first, old);
}

TEST_F(BackupTest, AnsweredWithoutABodyKeepsTheGoodFile) {
  // A 4xx fetch is handled (its id advances) but caches nothing; while a
  // followed namespace has nothing cached the good file stays as it is, and
  // the next start with the centre failing still starts from it.
  struct Case {
    const char* name;
    std::map<std::string, int> fetch;  // namespace to status
  };
  const Case cases[] = {
      {"403 on both", {{"a", 403}, {"b", 403}}},
      {"404 on both", {{"a", 404}, {"b", 404}}},
      {"404 on one", {{"b", 404}}},
      {"403 on the other", {{"a", 403}}},
  };
  const NamespaceMap good = {{"a", {{"k", "a0"}}}, {"b", {{"k", "b0"}, {"e", ""}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so no case depends on what the previous one left behind.
    ASSERT_FALSE(WriteBackupFile(BackupPath(), good));
    // The published values differ from the file's (a1 against a0), so a wrong write would show. In
    // "404 on one", a is fetched and cached as a1, yet the file must keep a0 and b0.
    centre_->Publish("a", {{"k", "a1"}});
    centre_->Publish("b", {{"k", "b1"}});
    for (const auto& [ns, status] : c.fetch) centre_->SetFetchStatus(status, ns);
    {
      Client client(BackupConf(), MakeOptions());
      ASSERT_FALSE(client.Start());
      for (const char* ns : {"a", "b"}) {
        int64_t id = 0;
        ASSERT_TRUE(client.notifications().Get(ns, id));
        // Not compared with an exact number, because the releases of earlier cases have already
        // raised the centre's count.
        EXPECT_GT(id, 0) << ns;  // handled, whatever the status
      }
      EXPECT_EQ(ReadBackupFile(BackupPath()).first, good);
    }
    // Status 0 restores the normal answers. The per-namespace settings are cleared before the
    // status for all fetches is set, so that both namespaces fail.
    for (const auto& [ns, status] : c.fetch) centre_->SetFetchStatus(0, ns);
    centre_->SetFetchStatus(503);
    {
      Client client(BackupConf(), MakeOptions());
      ASSERT_FALSE(client.Start());
      EXPECT_EQ(client.GetStringValueWithNameSpace("a", "k", ""), "a0");
      EXPECT_EQ(client.GetStringValueWithNameSpace("b", "k", ""), "b0");
    }
    centre_->SetFetchStatus(0);
  }

  // Once every namespace has a release, the file follows again.
  centre_->SetFetchStatus(404, "b");
  Client client(BackupConf(), MakeOptions());
  ASSERT_FALSE(client.Start());
  EXPECT_EQ(ReadBackupFile(BackupPath()).first, good);
  centre_->SetFetchStatus(0, "b");
  // The 404 has already advanced b's id, so b is fetched again only once a new release is
  // announced.
  centre_->Publish("b", {{"k", "b2"}});
  // a1 comes from the last round of the loop above. The key e is absent because b's new release
  // replaces the namespace instead of merging with the old file.
  NamespaceMap want = {{"a", {{"k", "a1"}}}, {"b", {{"k", "b2"}}}};
  EXPECT_TRUE(
      sharesrv::testkit::WaitUntil([&] { return ReadBackupFile(BackupPath()).first == want; }));
}

TEST_F(ClientTest, DecodingRules) {
  Client client(MakeConf());
  client.HandleResult({"app.yaml", {{"content", "a: x\nB: y\nc: z\n"}}, ""});
  // A namespace without a document suffix is decoded from its pairs, with no "content" key
  // involved.
  client.HandleResult({"plain", {{"a", "p"}}, ""});
  Doc d;
  ASSERT_FALSE(client.Unmarshal(d));
  EXPECT_EQ(d.App->A, "x");
  EXPECT_EQ(d.App->B, "y");  // a key equal but for case
  EXPECT_EQ(d.Plain->A, "p");

  // Empty content contributes nothing; content that does not parse, an
  // empty map.
  Client empty(MakeConf());
  empty.HandleResult({"app.yaml", {{"content", ""}}, ""});
  empty.HandleResult({"plain.json", {{"content", "not json"}}, ""});
  Doc e;
  ASSERT_FALSE(empty.Unmarshal(e));
  // Null, because empty content leaves the namespace out of the decoding altogether.
  EXPECT_FALSE(e.App);
  // ... and the reason is kept apart from the decoding.
  EXPECT_FALSE(empty.ContentError("app.yaml"));
  // A namespace that was never seen is not an error either.
  EXPECT_FALSE(empty.ContentError("unknown.yaml"));
  EXPECT_TRUE(empty.ContentError("plain.json"));
  empty.HandleResult({"app.yaml", {{"content", "a: x\nb: [1\n"}}, ""});
  EXPECT_EQ(empty.ContentError("app.yaml").Text().rfind("yaml: line 3, column 1: ", 0), 0u)
      << empty.ContentError("app.yaml").Text();
  empty.HandleResult({"app.yaml", {{"content", "- a\n- b\n"}}, ""});
  EXPECT_EQ(empty.ContentError("app.yaml").Text(), "the document is not a map (list)");
  ASSERT_FALSE(empty.Unmarshal(e));
  // Unlike empty content, a document of the wrong shape counts as an empty map: the record is
  // made, with its members left empty.
  EXPECT_TRUE(e.App);
  EXPECT_EQ(e.App->A, "");

  // One-namespace mode: a single namespace with content fills the record
  // directly; a ".yaml.json" name is read as YAML.
  Conf one = MakeConf();
  one.OneNamespaceMode = true;
  Client single(one);
  single.HandleResult({"cfg.yaml.json", {{"content", "a: direct\n"}}, ""});
  // Two namespaces are cached, but the one with empty content drops out of the decoding, so
  // exactly one is left and the mode applies. Were both counted, Unmarshal would look for fields
  // tagged with namespace names and leave A empty.
  single.HandleResult({"other.yaml", {{"content", ""}}, ""});
  Flat f;
  ASSERT_FALSE(single.Unmarshal(f));
  EXPECT_EQ(f.A, "direct");
}

TEST_F(ClientTest, StopFromACallbackWhileTheLoopWaits) {
  centre_->Publish("plain", {{"a", "1"}});
  auto client = std::make_shared<Client>(MakeConf({"plain"}), MakeOptions());
  ASSERT_FALSE(client->Start());
  std::atomic<bool> stopped{false};
  // Stop is called on the callback thread itself, a thread it normally waits for. A thread cannot
  // join itself, so this case must return without waiting for that one.
  client->OnConfigChange([&](const ChangeEvent&) {
    // A slow callback: the loop is meanwhile waiting to hand over the next
    // event when Stop comes from here.
    std::this_thread::sleep_for(100ms);
    (void)client->Stop();
    // Set only after Stop has returned, so a deadlock appears as a WaitUntil that fails.
    stopped = true;
  });
  centre_->Publish("plain", {{"a", "2"}});
  // Gives the loop time to fetch the first release while the callback sleeps for 100ms; without
  // the pause both releases could be fetched as one event and the loop would have nothing to hand
  // over.
  std::this_thread::sleep_for(30ms);
  centre_->Publish("plain", {{"a", "3"}});
  ASSERT_TRUE(sharesrv::testkit::WaitUntil([&] { return stopped.load(); }));
}

TEST_F(ClientTest, WatchUpdateGivesTheChannel) {
  centre_->Publish("plain", {{"a", "1"}});
  Client client(MakeConf({"plain"}), MakeOptions());
  ASSERT_FALSE(client.Start());
  auto chan = client.WatchUpdate();
  // A second call gives the same channel, so separate watchers share its events.
  ASSERT_EQ(chan, client.WatchUpdate());
  centre_->Publish("plain", {{"a", "2"}});
  // Blocks until the loop hands over an event. No callback is registered, so nothing else takes
  // it, and the event of the first cycle was dropped because no channel existed then.
  auto ev = chan->Receive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Changes.at("a").NewValue, "2");
  (void)client.Stop();
  EXPECT_FALSE(chan->Receive());  // closed by Stop
  // After Stop the result is null; no new channel is made that nobody would ever feed.
  EXPECT_FALSE(client.WatchUpdate());
}

class PackageLevel : public ClientTest {
 protected:
  // The process-wide client outlives the test body and keeps polling, so it is stopped before the
  // base class takes the centre and the directory away. The variables are removed because they
  // would carry over to later tests in the same process.
  void TearDown() override {
    StopDefault();
    for (const char* v : {"sarnic_appid", "sarnic_ip", "sarnic_namespaces", "sarnic_cluster"})
      unsetenv(v);
    ClientTest::TearDown();
  }
};

TEST_F(PackageLevel, StartTakesTheEnvironmentElseTheFile) {
  centre_->PublishContent("app.yaml", "a: from-centre\n");
  // No environment: the settings file, whose absent cluster stays empty.
  std::ofstream(dir_ + "/sarnic.json")
      << R"({"appId":"app1","ip":")" << centre_->Addr() << R"(","namespaceNames":["app.yaml"]})";
  ASSERT_FALSE(Start(MakeOptions()));
  ASSERT_TRUE(DefaultClient());
  // The file has no tagname; the default comes from StartWithConf.
  EXPECT_EQ(DefaultClient()->conf().TagName, "config");
  // The empty cluster shows as the double slash in the path.
  EXPECT_EQ(centre_->CountTargets("/configs/app1//app.yaml?releaseKey=&ip="), 1u);
  Doc d;
  ASSERT_FALSE(Unmarshal(d));
  EXPECT_EQ(d.App->A, "from-centre");

  // The environment wins over the file.
  setenv("sarnic_appid", "app2", 1);
  setenv("sarnic_ip", centre_->Addr().c_str(), 1);
  setenv("sarnic_namespaces", "app.yaml", 1);
  Doc e;
  // Replaces the process-wide client started above, so the decoded value comes from a fetch made
  // as app2.
  ASSERT_FALSE(StartAndUnmarshal(e, MakeOptions()));
  EXPECT_EQ(e.App->A, "from-centre");
  // Read from the environment, a missing cluster becomes "default", unlike the empty one from the
  // file.
  EXPECT_EQ(centre_->CountTargets("/configs/app2/default/app.yaml?releaseKey=&ip="), 1u);
}

}  // namespace
}  // namespace sarnic
