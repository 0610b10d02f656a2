/*
 * Checks the Reader's position and last_err rules, its byte order and its text decoding on short
 * literal inputs.
 */
#include "plinto/protocol/reader.h"

#include <gtest/gtest.h>

namespace pp = plinto::protocol;

TEST(Reader, ShortInputLeavesThePosition) {
  std::string three("\x01\x02\x03", 3);
  pp::Reader r(three);
  // Four bytes are asked for and three remain, so none is consumed and the next three reads still
  // see 1, 2 and 3.
  EXPECT_EQ(r.ReadUint32(), 0u);
  EXPECT_EQ(r.last_err, pp::ErrEOF);
  EXPECT_EQ(r.ReadByte(), 1);
  EXPECT_EQ(r.ReadUint8(), 2);
  EXPECT_EQ(r.ReadInt8(), 3);
  EXPECT_EQ(r.ReadInt8(), 0);
  EXPECT_TRUE(r.ReadBytes(1).empty());
}

TEST(Reader, LittleEndianAndViews) {
  // The explicit length keeps the embedded zero bytes, and the split literal stops the \x80 escape
  // from swallowing "abc".
  std::string b(
      "\xFE\xFF\x01\x00\x00\x00\x00\x00\x00\x80"
      "abc",
      13);
  pp::Reader r(b);
  EXPECT_EQ(r.ReadInt16(), -2);
  EXPECT_EQ(r.ReadUint64(), 0x8000000000000001ull);
  EXPECT_EQ(r.ReadBytes(10), "abc");
  EXPECT_FALSE(r.last_err);
}

TEST(Reader, StringsAndUTF16) {
  std::string text(",ab,", 4);
  pp::Reader r(text);
  EXPECT_EQ(r.ReadString(','), "");
  EXPECT_EQ(r.ReadString(','), "ab");
  EXPECT_EQ(r.ReadString(','), "");
  EXPECT_EQ(r.last_err, pp::ErrEOF);

  std::string u("\x41\x00\x42\x00\x00\x00", 6);
  pp::Reader s(u);
  EXPECT_EQ(s.ReadUint16Slice(), (std::vector<uint16_t>{0x41, 0x42}));
  EXPECT_EQ(s.Remaining(), 0u);
  EXPECT_EQ(pp::Reader(u).ReadUTF16String(), "AB");
  // A surrogate pair, then a lone high surrogate.
  std::string pair("\x3D\xD8\x00\xDE\x00\xD8\x41\x00", 8);
  // D800 is followed by 0041, not a low surrogate, so only D800 is replaced and the A survives.
  EXPECT_EQ(pp::Reader(pair).ReadUTF16String(),
            "\xF0\x9F\x98\x80\xEF\xBF\xBD"
            "A");
}
