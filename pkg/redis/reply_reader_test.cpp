#include "pkg/redis/reply_reader.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

namespace sharesrv::redis {
namespace {

std::string Show(const Reply& r) {
  switch (r.type) {
    case Reply::Type::Nil:
      return "nil";
    case Reply::Type::String:
      return "'" + r.str + "'";
    case Reply::Type::Status:
      return "+" + r.str;
    case Reply::Type::Error:
      return "-" + r.str;
    case Reply::Type::Integer:
      return std::to_string(r.integer);
    case Reply::Type::Array: {
      std::string out = "[";
      for (size_t i = 0; i < r.elements.size(); ++i) {
        if (i > 0) out += " ";
        out += Show(r.elements[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

struct Parsed {
  std::vector<std::string> replies;
  std::string error;  // the reader's, empty when none
};

// Feeds `bytes` in pieces of `chunk` bytes, taking every reply as soon as
// the reader has one.
Parsed Parse(std::string_view bytes, size_t chunk) {
  Reply slot;  // outlives the reader, which may still hold a partial reply
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
  BuildRepliesInto(reader.get(), &slot);
  Parsed out;
  for (size_t off = 0; off < bytes.size() && out.error.empty(); off += chunk) {
    auto piece = bytes.substr(off, chunk);
    redisReaderFeed(reader.get(), piece.data(), piece.size());
    for (;;) {
      void* got = nullptr;
      if (redisReaderGetReply(reader.get(), &got) != REDIS_OK) {
        out.error = reader->errstr;
        break;
      }
      if (got == nullptr) break;
      EXPECT_EQ(got, &slot);
      out.replies.push_back(Show(*static_cast<Reply*>(got)));
    }
  }
  return out;
}

TEST(ReplyReaderTest, BuildsEveryKindOfValue) {
  std::string big(100000, 'x');
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
    std::string error;  // part of the reader's error
  } cases[] = {
      {"+OK\r\n", {"+OK"}, ""},
      {"-ERR wrong\r\n", {"-ERR wrong"}, ""},
      {":-42\r\n", {"-42"}, ""},
      {"$3\r\nabc\r\n", {"'abc'"}, ""},
      {"$0\r\n\r\n", {"''"}, ""},
      {std::string("$5\r\na\0\r\nb\r\n", 11), {std::string("'a\0\r\nb'", 7)}, ""},
      {"$-1\r\n", {"nil"}, ""},
      {"*-1\r\n", {"nil"}, ""},
      {"*0\r\n", {"[]"}, ""},
      {"*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$-1\r\n", {"['message' 'ch' nil]"}, ""},
      {"*2\r\n*2\r\n:1\r\n*0\r\n*1\r\n+in\r\n", {"[[1 []] [+in]]"}, ""},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:7\r\n", {"[[[[[[[7]]]]]]]"}, ""},
      {"+OK\r\n:1\r\n$1\r\nz\r\n", {"+OK", "1", "'z'"}, ""},
      {"$" + std::to_string(big.size()) + "\r\n" + big + "\r\n", {"'" + big + "'"}, ""},
      // Faults: past the nesting the reader allows, and an unknown type
      // after part of an array was built.
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:0\r\n", {}, "nested"},
      {"*2\r\n$3\r\nabc\r\n?x\r\n", {}, "type"},
      {"+OK\r\n!\r\n", {"+OK"}, "type"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {c.bytes.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(testing::Message() << c.bytes.substr(0, 40) << " in pieces of " << chunk);
      Parsed got = Parse(c.bytes, chunk);
      EXPECT_EQ(got.replies, c.want);
      if (c.error.empty()) {
        EXPECT_EQ(got.error, "");
      } else {
        EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
      }
    }
  }
}

// A length the peer announces reserves nothing beyond a small start: an
// array said to hold two billion elements takes memory only as they arrive.
TEST(ReplyReaderTest, AnnouncedLengthDoesNotAllocate) {
  Reply slot;  // outlives the reader, which may still hold a partial reply
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
  BuildRepliesInto(reader.get(), &slot);
  std::string bytes = "*2000000000\r\n:1\r\n:2\r\n";
  ASSERT_EQ(redisReaderFeed(reader.get(), bytes.data(), bytes.size()), REDIS_OK);
  void* got = nullptr;
  ASSERT_EQ(redisReaderGetReply(reader.get(), &got), REDIS_OK) << reader->errstr;
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(slot.type, Reply::Type::Array);
  EXPECT_EQ(slot.elements.size(), 2u);
  EXPECT_LE(slot.elements.capacity(), 64u);
  // Freeing the reader drops the partial reply.
}

}  // namespace
}  // namespace sharesrv::redis
