// The stand-in as the local stack runs it: a process serving a file.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "libs/sarnic/client.h"
#include "testing/harness/process.h"
#include "testing/harness/wait.h"

namespace sharesrv::testkit {
namespace {

using namespace std::chrono_literals;

struct Flat {
  std::string Level;
};
constexpr sarnic::Field<Flat> kFlat[] = {sarnic::Bind<&Flat::Level>("Level", {{"yaml", "level"}})};
// The pointer is never read; its type alone picks this overload or the one for Doc.
std::span<const sarnic::Field<Flat>> SarnicFields(const Flat*) {
  return kFlat;
}
struct Doc {
  std::shared_ptr<const Flat> Log;
};
// The key is the namespace name, so it must match both the --namespace argument and NameSpaceNames
// below.
constexpr sarnic::Field<Doc> kDoc[] = {sarnic::Bind<&Doc::Log>("Log", {{"yaml", "server.yaml"}})};
std::span<const sarnic::Field<Doc>> SarnicFields(const Doc*) {
  return kDoc;
}

TEST(ConfigCentreProcess, ServesAFileAndPublishesItsChanges) {
  std::string dir = MakeTempDir("configcentre");
  std::string file = dir + "/server.yaml";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // process reads it.
  std::ofstream(file) << "level: info\n";
  int port = FreePort();
  ChildProcess proc;
  ASSERT_TRUE(proc.Start({CONFIGCENTRE_BIN, "--port", std::to_string(port), "--hold-ms", "300",
                          "--namespace", "server.yaml=" + file},
                         dir + "/configcentre.log"));
  // The process publishes its files before it binds, so an open port means the first release is
  // already there.
  ASSERT_TRUE(WaitForPort(port, 10s)) << ReadFile(dir + "/configcentre.log");

  sarnic::Conf conf;
  conf.AppID = "share";
  conf.Cluster = "default";
  conf.IP = "127.0.0.1:" + std::to_string(port);
  conf.NameSpaceNames = {"server.yaml"};
  conf.TagName = "yaml";
  sarnic::Options o;
  o.poll_interval = 20ms;
  o.dir = dir;
  sarnic::Client client(conf, o);
  ASSERT_FALSE(client.Start());
  Doc d;
  ASSERT_FALSE(client.Unmarshal(d));
  ASSERT_TRUE(d.Log);
  EXPECT_EQ(d.Log->Level, "info");

  std::atomic<int> changes{0};
  // Registered before the file is rewritten, so the change cannot come too early to be counted.
  client.OnConfigChange([&](const sarnic::ChangeEvent&) { changes++; });
  // The process rereads its files about once a second, well within the 10 s wait.
  std::ofstream(file) << "level: debug\n";
  ASSERT_TRUE(WaitUntil([&] { return changes.load() == 1; }, 10s));
  Doc after;
  ASSERT_FALSE(client.Unmarshal(after));
  EXPECT_EQ(after.Log->Level, "debug");
  EXPECT_FALSE(client.Stop());
  // Stopped before the folder goes, since it still rereads server.yaml and logs there.
  proc.Stop();
  RemoveTree(dir);
}

}  // namespace
}  // namespace sharesrv::testkit
