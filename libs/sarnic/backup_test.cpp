/*
 * Checks the backup format and its file handling: round trips through disk and memory, the mode
 * and clean replacement of the file, a refused rename, and damaged input. Each test runs in a
 * temporary folder of its own, so counting the files there shows whether a temporary one was left.
 */
#include "libs/sarnic/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/harness/process.h"

namespace sarnic {
namespace {

class BackupFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = sharesrv::testkit::MakeTempDir("sarnic-backup"); }
  void TearDown() override { sharesrv::testkit::RemoveTree(dir_); }
  std::string Path(const std::string& name = ".app1_default") const { return dir_ + "/" + name; }
  // Looks at dir_ itself without descending and skips folders, so the folder made by the rename
  // test does not count.
  size_t FilesInDir() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::string dir_;
};

// Covers the edges of the format: an empty value, key and namespace name, a namespace without
// pairs, non-ASCII text, and a value with a NUL inside, whose explicit length 3 keeps the
// constructor from stopping at it.
const NamespaceMap kSample = {
    {"server.yaml", {{"content", "log:\n  level: info\n"}}},
    {"application",
     {{"empty", ""}, {"", "empty key"}, {"名字", "值 ünïcödé"}, {"bin", std::string("a\0b", 3)}}},
    {"nothing", {}},
    {"", {{"k", "v"}}},
};

TEST_F(BackupFile, RoundTripKeepsEveryNamespaceKeyAndValue) {
  ASSERT_FALSE(WriteBackupFile(Path(), kSample));
  auto [back, err] = ReadBackupFile(Path());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back, kSample);

  auto [none, err2] = DecodeBackup(EncodeBackup({}));
  ASSERT_FALSE(err2);
  EXPECT_TRUE(none.empty());
}

TEST_F(BackupFile, WrittenPrivatelyAndReplacedWhole) {
  ASSERT_FALSE(WriteBackupFile(Path(), kSample));
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Shorter than the first file, so bytes left over from that one would make the decoding fail.
  NamespaceMap smaller = {{"a", {{"b", "c"}}}};
  ASSERT_FALSE(WriteBackupFile(Path(), smaller));
  EXPECT_EQ(ReadBackupFile(Path()).first, smaller);
  EXPECT_EQ(FilesInDir(), 1u);  // no temporary file left behind
}

TEST_F(BackupFile, RefusedRenameKeepsNoTemporaryFile) {
  // A non-empty folder in the file's place: the rename is refused.
  std::filesystem::create_directories(Path() + "/sub");
  auto err = WriteBackupFile(Path(), kSample);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("rename"), std::string::npos) << err.Text();
  EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(BackupFile, TornForeignOrDamagedFilesAreRefused) {
  std::string good = EncodeBackup(kSample);
  // Every shorter prefix is refused: a write cut off anywhere.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_TRUE(DecodeBackup(good.substr(0, n)).second) << "prefix " << n;
  }
  // Every single flipped bit is caught.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // Flips one bit in each byte: in the magic or version its own test fails, elsewhere the
    // checksum.
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    EXPECT_TRUE(DecodeBackup(bad).second) << "byte " << i;
  }
  EXPECT_TRUE(DecodeBackup(good + "x").second);
  auto [m, err] = DecodeBackup("\x0e\xff\x81\x03\x01\x01\x06Config");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not a configuration backup file"), std::string::npos);

  // The temporary stream closes at the end of this statement, so the half file is fully written
  // before the read.
  std::ofstream(Path(), std::ios::binary) << good.substr(0, good.size() / 2);
  auto [torn, terr] = ReadBackupFile(Path());
  ASSERT_TRUE(terr);
  EXPECT_NE(terr.Text().find(Path()), std::string::npos) << terr.Text();
  EXPECT_NE(terr.Text().find("torn"), std::string::npos) << terr.Text();

  EXPECT_TRUE(ReadBackupFile(Path("missing")).second);
}

}  // namespace
}  // namespace sarnic
