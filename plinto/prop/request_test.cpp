/*
 * Pins the byte layout of action requests and the reading of replies. Request tests build a body
 * and check it at absolute offsets, so a moved or resized field shows up at once. Reply tests
 * assemble bodies with the local Reply and Entry helpers, including ones cut short or announcing
 * too many entries, and feed them to ParseReply.
 */
#include "plinto/prop/request.h"

#include <gtest/gtest.h>

#include "plinto/prop/frame.h"

namespace plinto::prop {
namespace {

uint64_t LE(const std::string& b, size_t at, size_t n) {
  return detail::GetLE(b, at, n);
}

const std::string kID = "0123456789abcdef0123456789abcdef";

TEST(ActionBody, LayoutAtItsOffsets) {
  PropMap data{{11, 30}, {12, -5}, {13, 10}};
  std::vector<std::string> ext{"first", std::string(63, 'e'), std::string(64, 'x'), "fourth"};
  std::string op(70, 'o');
  // The request holds views and pointers, so op, data and ext must outlive the call that encodes
  // it.
  ActionRequest req{op, 0xA1B2C3D4, &data, 0xFF, &ext, kID, std::nullopt, {}};
  std::string b;
  AppendActionBody(b, req);
  // 365 is 4 + 4 + 3 * 64 + 64 + 64 + 36 + 1, the part before the entries; each entry adds 12
  // bytes.
  ASSERT_EQ(b.size(), 365u + 3 * 12);
  EXPECT_EQ(LE(b, 0, 4), 0xA1B2C3D4u);
  EXPECT_EQ(LE(b, 4, 4), 3u);
  EXPECT_EQ(b.substr(8, 64), "first" + std::string(59, '\0'));
  EXPECT_EQ(b.substr(72, 64), std::string(63, 'e') + '\0');
  EXPECT_EQ(b.substr(136, 64), std::string(64, '\0'));  // 64 bytes: too long, left empty
  EXPECT_EQ(b.substr(200, 64), std::string(64, 'o'));   // cut to 64
  EXPECT_EQ(b.substr(264, 64), std::string(64, '\0'));
  EXPECT_EQ(b.substr(328, 36), kID + std::string(4, '\0'));
  EXPECT_EQ(b[364], 1);  // options 0xFF -> bit 0 only
  // Entries by ascending value: -5, 10, 30.
  EXPECT_EQ(static_cast<int32_t>(LE(b, 365, 4)), 12);
  EXPECT_EQ(static_cast<int64_t>(LE(b, 369, 8)), -5);
  // Entries start at 365, 377 and 389, with each value 4 bytes after its id.
  EXPECT_EQ(static_cast<int32_t>(LE(b, 377, 4)), 13);
  EXPECT_EQ(static_cast<int32_t>(LE(b, 389, 4)), 11);
  EXPECT_EQ(static_cast<int64_t>(LE(b, 393, 8)), 30);
}

TEST(ActionBody, EdgeForms) {
  PropMap none;
  std::vector<std::string> no_ext;
  ActionRequest req{"award", 1, &none, 2, &no_ext, kID, std::nullopt, {}};
  std::string b;
  AppendActionBody(b, req);
  EXPECT_EQ(b.size(), 365u);
  EXPECT_EQ(b[364], 0);  // options 2 -> 0

  PropMap one{{7, -1}};
  req.data = &one;
  req.hall_id = 0x01020304;
  req.session = "00112233445566778899aabbccddeeff";
  b.clear();
  AppendActionBody(b, req);
  // Hall id (4) and session (16) move the first entry from 365 to 385.
  ASSERT_EQ(b.size(), 385u + 12);
  EXPECT_EQ(LE(b, 365, 4), 0x01020304u);
  // The first and last session bytes show that the UUID is written in the order of its text.
  EXPECT_EQ(static_cast<uint8_t>(b[369]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(b[384]), 0xFF);
  EXPECT_EQ(LE(b, 385, 4), 7u);
  req.session = "not hex";
  b.clear();
  AppendActionBody(b, req);
  // A session that is not a UUID is sent as 16 zeros, and the body keeps its length.
  EXPECT_EQ(b.substr(369, 16), std::string(16, '\0'));
}

// Leaving out code ends the body right after the id, which gives the truncated forms.
std::string Reply(uint32_t count, std::string_view id, std::optional<int8_t> code,
                  std::string entries = {}) {
  std::string b(4, '\0');
  detail::PutLE(b, count, 4);
  b += id;
  if (code) b += static_cast<char>(*code);
  return b + entries;
}

// The 0x7F filler would change the parsed value if the eight unread bytes were taken for part of
// it.
std::string Entry(int32_t id, int64_t v) {
  std::string e;
  detail::PutLE(e, static_cast<uint32_t>(id), 4);
  e.append(8, '\x7F');
  detail::PutLE(e, static_cast<uint64_t>(v), 8);
  return e;
}

TEST(ReplyBody, CodesAndEntries) {
  struct Case {
    int8_t code;
    const char* err;
    bool ok;
  };
  // Codes 9 and -3 have no error text yet are not OK, because IsOK also requires code 0 or 7.
  Case cases[] = {{0, "", true},
                  {7, "", true},
                  {1, "need try again", false},
                  {2, "user not logined", false},
                  {3, "invalid session", false},
                  {4, "data overflow", false},
                  {5, "user locked in room", false},
                  {6, "invalid param", false},
                  {8, "operated timeout", false},
                  {9, "", false},
                  {-3, "", false}};
  std::string id36 = kID + std::string(4, '\0');
  for (const auto& c : cases) {
    auto [r, err] = ParseReply(Reply(0, id36, c.code));
    ASSERT_FALSE(err);
    EXPECT_EQ(r.request_id, kID);
    EXPECT_EQ(r.result.Code, c.code);
    EXPECT_EQ(r.result.Err.Text(), c.err) << int(c.code);
    EXPECT_EQ(r.result.IsOK(), c.ok) << int(c.code);
  }
  // Code 7, two entries, one of prop id 0.
  auto [r, err] = ParseReply(Reply(2, id36, 7, Entry(0, 5) + Entry(9, -12)));
  ASSERT_FALSE(err);
  EXPECT_TRUE(r.result.IsOK());
  EXPECT_EQ(r.result.Data, (PropMap{{9, -12}}));
  // A count beyond the body stops at its end; a partial entry is left out.
  auto [big, err2] =
      ParseReply(Reply(0xFFFFFFFF, id36, 0, Entry(4, 4) + Entry(5, 5).substr(0, 13)));
  ASSERT_FALSE(err2);
  // After the first entry 13 bytes remain, fewer than the 20 an entry needs, so the loop ends
  // despite the huge count.
  EXPECT_EQ(big.result.Data, (PropMap{{4, 4}}));
}

TEST(ReplyBody, Truncated) {
  // One character short of an id, the reply cannot be matched to a request, so parsing itself
  // fails.
  EXPECT_TRUE(ParseReply(Reply(0, kID.substr(0, 31), std::nullopt)).second);
  // The id is there but the code is not: never a code 0.
  for (std::string id : {kID, kID + std::string(4, '\0')}) {
    auto [r, err] = ParseReply(Reply(0, id, std::nullopt));
    ASSERT_FALSE(err);
    EXPECT_EQ(r.request_id, kID);
    EXPECT_TRUE(r.malformed);
    // The fault is reported through malformed alone; result.Err stays empty.
    EXPECT_FALSE(r.result.Err);
  }
}

}  // namespace
}  // namespace plinto::prop
