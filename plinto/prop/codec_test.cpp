/*
 * Checks the message codec at three levels: exact wire bytes under a pinned mask, round trips
 * through Encode and a Decoder, and hand-built frames that Encode would not write. The Frame and
 * Chunk helpers build those frames, and DecodeAll drains them through Next until it wants more
 * input or fails. A Decoder holds a join between calls, so it matters in each test whether one is
 * reused or made afresh. The buffer pools and the mixing tables are tested here too.
 */
#include "plinto/prop/codec.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include "plinto/protocol/testdata/hex.h"

#include <string>
#include <vector>

#include "plinto/prop/mix_tables.h"
#include "plinto/prop/pack.h"

namespace plinto::prop {
namespace {

using plinto::testdata::Hex;

// Pins the start mask to 0x5A, so the bytes written by Encode are the same on each run and can be
// compared with literals. The source is set outside the fixture object, so TearDown has to take it
// away or later tests would run with it.
class FixedMask : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMaskSourceForTest([] { return uint8_t{0x5A}; });
  }
  void TearDown() override { SetMaskSourceForTest(nullptr); }
};

// Decodes every message in `wire`; an error ends the list.
struct Decoded {
  std::vector<Message> msgs;
  errors::Error err;
  size_t left = 0;
};
// `wire` is a by-value view that Next shortens, so `left` is what remained unread and the caller's
// string is untouched. Messages decoded before an error stay in `msgs`. The decoder comes in by
// reference: a join left open by one call goes on in the next.
Decoded DecodeAll(Decoder& dec, std::string_view wire) {
  Decoded d;
  for (;;) {
    auto [msg, err] = dec.Next(wire);
    if (err) {
      d.err = err;
      break;
    }
    if (!msg) break;
    d.msgs.push_back(std::move(*msg));
  }
  d.left = wire.size();
  return d;
}

// Writes the header exactly as given. Len, Offset and Flag are not adjusted to the route or body,
// which is how the malformed frames below are made; a caller wanting a valid frame must work out
// Len itself, for instance 13 for "plain" behind 8 header bytes.
std::string Frame(MsgHeader h, std::string_view body, const MsgBaseRoute* route = nullptr) {
  std::string out;
  h.AppendTo(out);
  if (route) route->AppendTo(out);
  out += body;
  return out;
}

// Builds one chunk with its 28-byte trailer behind the part. Len covers this frame alone, trailer
// included: "abc" at offset 8 gives 8 + 3 + 28 = 39. `message_size` covers the whole message with
// one header and no trailers, so "abc" and "def" joined are announced as 8 + 6 = 14.
std::string Chunk(uint8_t offset, std::string_view part, const protocol::UUID& guid,
                  uint32_t message_size, uint32_t index, uint8_t flag = MsgHeaderFlagPacket) {
  MsgHeader h;
  h.MessageID = 4002;
  h.Flag = flag;
  h.Offset = offset;
  h.Len = static_cast<uint16_t>(offset + part.size() + MsgSubpackLength);
  std::string out;
  h.AppendTo(out);
  if (offset == 32) MsgBaseRoute{}.AppendTo(out);
  out += part;
  MsgSubpackHeader{guid, message_size, message_size, index}.AppendTo(out);
  return out;
}

// The tables are not plain inverses: going through both gives the complement, so 0 comes back as
// 0xFF. As all 256 results differ, this also proves that no two inputs share an entry in the
// packing table.
TEST(MixTables, ReadBackRelation) {
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(UnpackMixTable[PackMixTable[x]], static_cast<uint8_t>(~x)) << x;
  }
}

// The ten digits XOR to 1, because their common 0x30 cancels out over an even count and 0 to 9
// leave 8 ^ 9. The header therefore carries 0x5A ^ 1 = 0x5B, and unpacking works back from that to
// 0x5A.
TEST_F(FixedMask, GoldenWholeFrame) {
  Message msg = NewMessage(4004);
  msg.SetBody("0123456789");
  std::string wire;
  ASSERT_FALSE(Encode(msg, wire));
  // Len 18, id 4004, final mask 0x5A ^ (0 ^ 1 ^ ... ^ 9), flag filled|encode|mask.
  EXPECT_EQ(Hex(wire), "12 00 A4 0F 5B 46 00 08 06 78 1F 33 81 DA 29 9E AC 6B");
  Decoder dec;
  std::string_view in = wire;
  auto [got, err] = dec.Next(in);
  ASSERT_FALSE(err);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetBody(), "0123456789");
  EXPECT_EQ(got->GetHeader().Mask, 0x5A);  // unpacking ends on the start mask
  EXPECT_TRUE(in.empty());

  // An empty body is encoded without an error but refused on decoding. Its mask stays 0 and its
  // flag is 4E, one bit more than the 46 above. With a route only Len and Offset grow, to 0x20 = 8
  // + 24, and the flag gains 0x10.
  Message empty = NewMessage(1);
  std::string e;
  ASSERT_FALSE(Encode(empty, e));
  EXPECT_EQ(Hex(e), "08 00 01 00 00 4E 00 08");
  Decoder d2;
  std::string_view ein = e;
  EXPECT_EQ(d2.Next(ein).second.Text(), "failed to unpack body: unexpected EOF");

  Message routed = NewMessage(1);
  routed.SetRoute(MsgBaseRoute{});
  std::string re;
  ASSERT_FALSE(Encode(routed, re));
  EXPECT_EQ(Hex(re.substr(0, 8)), "20 00 01 00 00 5E 00 20");
  std::string_view rin = re;
  EXPECT_EQ(d2.Next(rin).second.Text(), "failed to unpack body: unexpected EOF");
}

// A body of 8185 bytes is one too many for a single frame, since 8 + 8185 exceeds 8192. It is cut
// into parts of 6000 and 2185 bytes, each with its own 8-byte header and 28-byte trailer. Both
// trailers carry the same GUID and total sizes; only the index differs.
TEST_F(FixedMask, GoldenChunkLayout) {
  Message msg = NewMessage(7);
  msg.SetBody(std::string(8185, 'x'));
  std::string wire;
  ASSERT_FALSE(Encode(msg, wire));
  ASSERT_EQ(wire.size(), (8 + 6000 + 28) + (8 + 2185 + 28));
  EXPECT_EQ(Hex(wire.substr(0, 8)).substr(0, 8), "94 17 07");  // Len 6036
  EXPECT_EQ(static_cast<uint8_t>(wire[5]), 0x47);
  std::string t0 = wire.substr(8 + 6000, 28);
  EXPECT_EQ(Hex(t0.substr(16)), "01 20 00 00 01 20 00 00 00 00 00 00");  // 8185 + 8 twice, index 0
  std::string t1 = wire.substr(wire.size() - 28);
  EXPECT_EQ(t1.substr(0, 16), t0.substr(0, 16));
  EXPECT_EQ(Hex(t1.substr(24)), "01 00 00 00");
  EXPECT_EQ(Hex(wire.substr(6036, 2)), "AD 08");  // Len 2221
}

TEST(Codec, BodySizesWithAndWithoutRoute) {
  struct Case {
    size_t n;
    bool route;
    size_t frames;
  };
  // The sizes sit on both sides of the 8192-byte frame limit, which counts header and route: 8184
  // + 8 and 8160 + 32 still fit, one byte more makes two frames. Without a route 20000 bytes make
  // three parts of 6000 and one of 2000.
  std::vector<Case> cases = {{1, false, 1},    {8160, false, 1}, {8161, false, 1},
                             {8184, false, 1}, {8185, false, 2}, {20000, false, 4},
                             {1, true, 1},     {8160, true, 1},  {8161, true, 2},
                             {8184, true, 2},  {8185, true, 2},  {20000, true, 4}};
  // One decoder serves all the cases, so a finished join must leave nothing behind that would
  // spoil the next message.
  Decoder dec;
  for (const auto& c : cases) {
    std::string body(c.n, '\0');
    // The pattern repeats every 256 bytes, and 6000 is not a multiple of 256, so parts joined in
    // the wrong place or order would change the body.
    for (size_t i = 0; i < c.n; ++i) body[i] = static_cast<char>(i * 7 + c.n);
    Message msg = NewMessage(4001);
    MsgBaseRoute r;
    r.FromServer = 3;
    r.ToServer = 9;
    if (c.route) msg.SetRoute(r);
    msg.SetBody(body);
    std::string wire;
    ASSERT_FALSE(Encode(msg, wire));
    size_t o = c.route ? 32 : 8;
    size_t frames = 0;
    for (size_t at = 0; at < wire.size(); ++frames) {
      auto h = MsgHeader::Parse(std::string_view(wire).substr(at));
      EXPECT_EQ(h.Offset, o);
      EXPECT_EQ(h.Flag, (c.route ? 0x56 : 0x46) | (c.frames > 1 ? 1 : 0));
      at += h.Len;
    }
    EXPECT_EQ(frames, c.frames) << c.n << " route " << c.route;
    auto d = DecodeAll(dec, wire);
    ASSERT_FALSE(d.err) << d.err.Text();
    ASSERT_EQ(d.msgs.size(), 1u) << c.n;
    EXPECT_EQ(d.msgs[0].GetBody(), body) << c.n;
    EXPECT_EQ(d.msgs[0].GetRoute().has_value(), c.route);
    if (c.route) {
      EXPECT_EQ(d.msgs[0].GetRoute()->ToServer, 9);
    }
  }
}

// Feeds the decoder one byte at a time, so every possible split of a header, part or trailer
// occurs. Consumed bytes are erased from `buf` after each step, which works only if the join and
// the returned messages hold their own copies. The view is taken anew each time because appending
// may move the buffer.
TEST(Codec, ByteByByteInput) {
  Message a = NewMessage(1);
  a.SetBody(std::string(20000, 'a'));
  Message b = NewMessage(2);
  b.SetBody("bee");
  std::string wire;
  ASSERT_FALSE(Encode(a, wire));
  ASSERT_FALSE(Encode(b, wire));
  Decoder dec;
  std::string buf;
  std::vector<Message> got;
  for (char c : wire) {
    buf += c;
    std::string_view in = buf;
    auto [msg, err] = dec.Next(in);
    ASSERT_FALSE(err);
    if (msg) got.push_back(std::move(*msg));
    buf.erase(0, buf.size() - in.size());
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].GetBody(), std::string(20000, 'a'));
  EXPECT_EQ(got[1].GetBody(), "bee");
}

// Chunks are matched by GUID and index. The joined header reports Len 14, the size of the whole
// message rather than of its last chunk. In the GUID error the bytes are printed as decimals from
// position 19, starting with those of the join under way, g1.
TEST(Codec, Reassembly) {
  auto g1 = protocol::GetUUID();
  auto g2 = protocol::GetUUID();
  std::string whole = Frame(MsgHeader{13, 5, 0, 0, 0, 8}, "plain");

  {  // a whole frame between chunks comes first
    Decoder dec;
    auto d = DecodeAll(dec, Chunk(8, "abc", g1, 8 + 6, 0) + whole + Chunk(8, "def", g1, 8 + 6, 1));
    ASSERT_FALSE(d.err);
    ASSERT_EQ(d.msgs.size(), 2u);
    EXPECT_EQ(d.msgs[0].GetBody(), "plain");
    EXPECT_EQ(d.msgs[1].GetBody(), "abcdef");
    EXPECT_EQ(d.msgs[1].GetHeader().Len, 14);
  }
  {  // a continuation of another message
    Decoder dec;
    auto d = DecodeAll(dec, Chunk(8, "abc", g1, 14, 0) + Chunk(8, "def", g2, 14, 1));
    ASSERT_TRUE(d.err);
    EXPECT_TRUE(d.err.Text().starts_with("subpack guid error [")) << d.err.Text();
    EXPECT_TRUE(d.err.Text().ends_with("], total length: 39")) << d.err.Text();
    std::string first = "[" + std::to_string(g1.bytes[0]) + " ";
    EXPECT_EQ(d.err.Text().substr(19, first.size()), first);
  }
  {  // a new first chunk discards the unfinished join
    Decoder dec;
    auto d = DecodeAll(
        dec, Chunk(8, "abc", g1, 14, 0) + Chunk(8, "xy", g2, 12, 0) + Chunk(8, "zw", g2, 12, 1));
    ASSERT_FALSE(d.err);
    ASSERT_EQ(d.msgs.size(), 1u);
    EXPECT_EQ(d.msgs[0].GetBody(), "xyzw");
  }
  {  // a void chunk is skipped
    Decoder dec;
    // A message size of 0 marks the void chunk and is passed over, whereas 7, also below the
    // offset of 8, is refused in the table below.
    auto d = DecodeAll(dec, Chunk(8, "zz", g1, 0, 0) + whole);
    ASSERT_EQ(d.msgs.size(), 1u);
  }
  struct Bad {
    const char* name;
    std::string wire;
    const char* want;
  };
  // Most cases break one relation between the numbers. A message size of 11 leaves 11 - 8 = 3
  // bytes to join, so one part of 4 or two parts of 2 go too far. Len 20 leaves 12 bytes, fewer
  // than a 28-byte trailer. A Len of 0 has to be an error because such a frame would never move
  // the input forward.
  Bad bad[] = {
      {"message size below offset", Chunk(8, "abc", g1, 7, 0),
       "subpack size error: message size 7 below offset 8"},
      {"message size above the cap", Chunk(8, "abc", g1, (16u << 20) + 9, 0),
       "subpack size error: message size 16777225 above 16777216"},
      {"join carried past its length", Chunk(8, "abcd", g1, 11, 0),
       "subpack error: chunk of 4 bytes carries the join past 3 bytes"},
      {"second chunk past its length", Chunk(8, "ab", g1, 11, 0) + Chunk(8, "cd", g1, 11, 1),
       "subpack error: chunk of 2 bytes carries the join past 3 bytes"},
      {"continuation without a first chunk", Chunk(8, "abc", g1, 14, 1),
       "subpack error: chunk without a first chunk"},
      {"chunk shorter than its trailer",
       Frame(MsgHeader{20, 1, 0, MsgHeaderFlagPacket, 0, 8}, std::string(12, 'x')),
       "message length error"},
      {"Len below Offset", Frame(MsgHeader{20, 1, 0, 0, 0, 32}, std::string(12, 'x')),
       "message length error"},
      {"Len zero", Frame(MsgHeader{0, 1, 0, 0, 0, 8}, ""), "message length error"},
      {"odd offset", Frame(MsgHeader{20, 1, 0, 0, 0, 12}, std::string(12, 'x')),
       "message offset error: 12"},
      {"route bit without route offset",
       Frame(MsgHeader{40, 1, 0, MsgHeaderFlagOffset, 0, 8}, std::string(32, 'x')),
       "message offset error: 8"},
  };
  for (const auto& b : bad) {
    Decoder dec;
    auto d = DecodeAll(dec, b.wire);
    ASSERT_TRUE(d.err) << b.name;
    EXPECT_EQ(d.err.Text(), b.want) << b.name;
    // An error also ends the join, even one that had accepted its first chunk.
    EXPECT_FALSE(dec.Joining()) << b.name;
  }
}

// Two joins are interleaved, each announced as 8 + 4 = 12 bytes. If the decoders shared their
// state, the first chunk of `b` would discard the join of `a`, and "a2" would then fail.
TEST(Codec, OneJoinPerDecoder) {
  auto ga = protocol::GetUUID();
  auto gb = protocol::GetUUID();
  Decoder a, b;
  EXPECT_TRUE(DecodeAll(a, Chunk(8, "a1", ga, 12, 0)).msgs.empty());
  EXPECT_TRUE(DecodeAll(b, Chunk(8, "b1", gb, 12, 0)).msgs.empty());
  auto da = DecodeAll(a, Chunk(8, "a2", ga, 12, 1));
  auto db = DecodeAll(b, Chunk(8, "b2", gb, 12, 1));
  ASSERT_EQ(da.msgs.size(), 1u);
  ASSERT_EQ(db.msgs.size(), 1u);
  EXPECT_EQ(da.msgs[0].GetBody(), "a1a2");
  EXPECT_EQ(db.msgs[0].GetBody(), "b1b2");
}

TEST(Codec, UnpackingVariants) {
  // Without the Filled bit the body comes back as it came.
  Decoder dec;
  auto d = DecodeAll(dec, Frame(MsgHeader{11, 1, 0x33, 0x0E, 0, 8}, "raw"));
  ASSERT_EQ(d.msgs.size(), 1u);
  EXPECT_EQ(d.msgs[0].GetBody(), "raw");

  // A compressed body is inflated.
  std::string plain(5000, 'q');
  // compressBound gives the room zlib may need at worst. compress2 replaces `zn` with the length
  // really written, so the string must be cut to it before Len is computed from z.size().
  uLongf zn = compressBound(plain.size());
  std::string z(zn, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(plain.data()),
            plain.size(), 9);
  z.resize(zn);
  uint8_t flag = MsgHeaderFlagFilled | MsgHeaderFlagCompress;
  d = DecodeAll(dec, Frame(MsgHeader{static_cast<uint16_t>(8 + z.size()), 1, 0, flag, 0, 8}, z));
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.msgs.at(0).GetBody(), plain);

  // Inflating past the cap is an error, not an allocation.
  auto [big, err] = ZlibUnCompress(z, 4096);
  EXPECT_EQ(err.Text(), "inflated body exceeds 4096 bytes");
  d = DecodeAll(dec, Frame(MsgHeader{12, 1, 0, flag, 0, 8}, "junk"));
  EXPECT_TRUE(d.err.Text().starts_with("failed to unpack body: zlib: ")) << d.err.Text();
}

// A part of which no byte has arrived gives EOF, a part broken off inside gives an unexpected EOF.
// The chunk header announces 40 - 8 - 28 = 4 body bytes: after "1" the body is cut short, after
// "1234" it is complete and the trailer is what is missing.
TEST(Codec, EndOfStreamTexts) {
  struct Case {
    std::string rest;
    const char* want;
  };
  std::string hdr = Frame(MsgHeader{40, 1, 0, 0, 0, 32}, "");
  std::string chunk_hdr = Frame(MsgHeader{40, 1, 0, MsgHeaderFlagPacket, 0, 8}, "");
  Case cases[] = {
      {"", "failed to reading message header: EOF"},
      {"abc", "failed to reading message header: unexpected EOF"},
      {hdr, "failed to reading message route header: EOF"},
      {hdr + "12345", "failed to reading message route header: unexpected EOF"},
      {hdr + std::string(24, 'r'), "failed to reading body: EOF"},
      {chunk_hdr + "1", "failed to reading subpack message: unexpected EOF"},
      {chunk_hdr + "1234", "failed to reading message subpack: EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decoder::EndOfStream(c.rest).Text(), c.want);
}

// Class sizes are powers of two: a minimum of 100 becomes 128, and the second class is 256. A
// request for 2000000 bytes gets that size with a capacity of 2^21, but Put refuses it, as it does
// a capacity of 100.
TEST(BytePool, LimitsAndClasses) {
  auto [bad, err] = MutliRatedBytePool::New(64, 26, 4);
  EXPECT_EQ(err.Text(), "when minSize is 64, count cannot be greater than 25");
  auto [p, err2] = MutliRatedBytePool::New(100, 2, 4);
  ASSERT_FALSE(err2);
  EXPECT_EQ(p->Get(1).size(), 128u);
  EXPECT_EQ(p->Get(200).size(), 256u);
  EXPECT_EQ(p->Max(), 256u);

  auto& w = WritePool();
  EXPECT_EQ(w.Get(0).size(), 64u);
  EXPECT_EQ(w.Get(1).size(), 64u);
  EXPECT_EQ(w.Get(65).size(), 128u);
  Bytes huge = w.Get(2000000);
  EXPECT_EQ(huge.size(), 2000000u);
  EXPECT_EQ(huge.capacity(), 2097152u);
  EXPECT_FALSE(w.Put(std::move(huge)));
  Bytes odd(100);
  odd.shrink_to_fit();
  EXPECT_FALSE(w.Put(std::move(odd)));

  // Keeps at most two buffers of at least 8 bytes. The 4-byte one is dropped, and of the three
  // that follow two remain. Capacity counts the buffers held, so Get lowers it by one.
  RatedBytePool r(2, 8);
  r.Put(Bytes(4));
  EXPECT_EQ(r.Capacity(), 0u);
  r.Put(Bytes(8));
  r.Put(Bytes(16));
  r.Put(Bytes(8));
  EXPECT_EQ(r.Capacity(), 2u);
  EXPECT_EQ(r.Get().size(), 8u);
  EXPECT_EQ(r.Capacity(), 1u);
}

}  // namespace
}  // namespace plinto::prop
