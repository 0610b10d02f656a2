/*
 * Turns the namespaces into one checksummed byte string and back, and moves that string to and
 * from disk. Encoding appends the fields in a fixed order and puts the checksum last. Decoding
 * tests the magic, the version, the length and the checksum in that order, and only then walks the
 * fields with a bounds-checked cursor, so a damaged file is turned down before its lengths and
 * counts are used.
 */
#include "libs/sarnic/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace sarnic {
namespace {

constexpr std::string_view kMagic = "SRNCBKUP";
constexpr uint8_t kVersion = 1;
constexpr std::string_view kSchema = "map<text,map<text,text>>";

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The length goes first, so a text may hold any byte, NUL included: "ab" becomes 02 00 00 00
// followed by the two letters.
void PutText(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed it in chunks.
  while (!data.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// A cursor over bytes it does not own, so the data must outlive it. Each successful read drops
// what it took from the front. Text can fail after its length is already consumed, so a caller has
// to give up at the first false.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U8(uint8_t& v) {
    if (data_.empty()) return false;
    v = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    // Going through uint8_t keeps a byte such as 0xff from sign-extending where char is signed,
    // which would set the higher bytes of v too.
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[i])) << (8 * i);
    data_.remove_prefix(4);
    return true;
  }
  bool Text(std::string& s) {
    uint32_t n = 0;
    if (!U32(n) || n > data_.size()) return false;
    s.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  // A count of items, each at least `min_size` bytes: never more than the
  // bytes left can hold, so a forged count cannot make us allocate.
  bool Count(uint32_t& n, size_t min_size) { return U32(n) && n <= data_.size() / min_size; }
  bool AtEnd() const { return data_.empty(); }

 private:
  std::string_view data_;
};

const errors::Error& ErrNotBackup() {
  static const errors::Error e = errors::New("not a configuration backup file");
  return e;
}

}  // namespace

std::string EncodeBackup(const NamespaceMap& namespaces) {
  std::string out;
  out.append(kMagic);
  out += static_cast<char>(kVersion);
  PutText(out, kSchema);
  PutU32(out, static_cast<uint32_t>(namespaces.size()));
  for (const auto& [name, pairs] : namespaces) {
    PutText(out, name);
    PutU32(out, static_cast<uint32_t>(pairs.size()));
    for (const auto& [k, v] : pairs) {
      PutText(out, k);
      PutText(out, v);
    }
  }
  // The checksum is computed before PutU32 appends to out, so it does not cover itself.
  PutU32(out, Crc32(out));
  return out;
}

errors::Result<NamespaceMap> DecodeBackup(std::string_view data) {
  if (data.size() < kMagic.size() + 1 + 4 || data.substr(0, kMagic.size()) != kMagic) {
    return {{}, ErrNotBackup()};
  }
  Reader r(data.substr(kMagic.size()));
  uint8_t version = 0;
  (void)r.U8(version);
  // Tested before the checksum, so another version is reported as such and not as corruption.
  if (version != kVersion)
    return {{}, errors::Errorf("unsupported backup file version {}", version)};
  if (data.size() < kMagic.size() + 1 + 8) return {{}, errors::New("backup file is truncated")};
  std::string_view body = data.substr(0, data.size() - 4);
  Reader tail(data.substr(data.size() - 4));
  uint32_t want = 0;
  (void)tail.U32(want);
  if (Crc32(body) != want)
    return {{}, errors::New("backup file is torn or corrupted (checksum mismatch)")};

  Reader in(body.substr(kMagic.size() + 1));
  auto malformed = [] { return errors::New("backup file is malformed"); };
  std::string schema;
  if (!in.Text(schema)) return {{}, malformed()};
  if (schema != kSchema) return {{}, errors::New("backup file holds another kind of data")};
  NamespaceMap out;
  uint32_t count = 0;
  // The smallest namespace is 8 bytes, an empty name's length and a pair count of 0; with 20 bytes
  // left a count of 3 is refused, since 20 / 8 is 2.
  if (!in.Count(count, 8)) return {{}, malformed()};
  // Names and keys come in strictly rising order, as they are written: a
  // file that repeats one is not ours.
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    uint32_t pairs = 0;
    if (!in.Text(name) || !in.Count(pairs, 8)) return {{}, malformed()};
    // The map is sorted, so its last name is the greatest so far and one comparison is enough:
    // after "a" and "b", another "b" or an "a" is refused.
    if (!out.empty() && !(out.rbegin()->first < name)) return {{}, malformed()};
    auto& ns = out[name];
    for (uint32_t j = 0; j < pairs; ++j) {
      std::string k, v;
      if (!in.Text(k) || !in.Text(v)) return {{}, malformed()};
      if (!ns.empty() && !(ns.rbegin()->first < k)) return {{}, malformed()};
      ns.emplace_hint(ns.end(), std::move(k), std::move(v));
    }
  }
  if (!in.AtEnd()) return {{}, malformed()};
  return {std::move(out), {}};
}

errors::Error WriteBackupFile(const std::string& path, const NamespaceMap& namespaces) {
  std::string data = EncodeBackup(namespaces);
  // mkstemp replaces the six X in place, so tmp then holds the real name. Sharing the target's
  // folder keeps the rename within one file system.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return errors::Errorf("create backup file {}: {}", tmp, std::strerror(errno));
  auto fail = [&](const char* what) {
    // Saved first: close and unlink may overwrite errno.
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return errors::Errorf("{} backup file {}: {}", what, tmp, std::strerror(e));
  };
  if (fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the new name on data that never reached
  // the disk.
  if (fsync(fd) != 0) return fail("flush");
  // Not routed through fail, which would close the descriptor a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return errors::Errorf("close backup file {}: {}", tmp, std::strerror(e));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return errors::Errorf("rename backup file to {}: {}", path, std::strerror(e));
  }
  // Make the rename itself durable.
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a folder that cannot be opened or flushed is
  // not an error.
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return {};
}

errors::Result<NamespaceMap> ReadBackupFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errors::Errorf("open backup file {}: {}", path, std::strerror(errno))};
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return {{}, errors::Errorf("read backup file {}: {}", path, std::strerror(e))};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto [namespaces, err] = DecodeBackup(data);
  if (err) return {{}, errors::Wrapf(err, "read backup file {}", path)};
  return {std::move(namespaces), {}};
}

}  // namespace sarnic
