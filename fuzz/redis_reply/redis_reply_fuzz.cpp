// Replies from a Redis server as the client reads them: hiredis's reader
// parses, and the client's callbacks build each value in place.
#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkg/redis/reply_reader.h"

namespace {

// Bytes of text a reply holds; never more than the bytes that carried it.
size_t TextBytes(const sharesrv::redis::Reply& r) {
  size_t n = r.str.size();
  for (const auto& e : r.elements) n += TextBytes(e);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sharesrv::redis::Reply slot;  // outlives the reader, which may hold a partial reply
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
  sharesrv::redis::BuildRepliesInto(reader.get(), &slot);
  // Fed in two pieces, so that values split across reads are built too.
  size_t half = size / 2;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t text = 0;
  for (auto [p, n] : {std::pair{bytes, half}, std::pair{bytes + half, size - half}}) {
    if (redisReaderFeed(reader.get(), p, n) != REDIS_OK) return 0;
    for (;;) {
      void* got = nullptr;
      if (redisReaderGetReply(reader.get(), &got) != REDIS_OK) return 0;
      if (got == nullptr) break;
      if (got != &slot) __builtin_trap();
      text += TextBytes(slot);
      if (text > size) __builtin_trap();
    }
  }
  return 0;
}
