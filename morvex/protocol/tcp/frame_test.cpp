/*
 * Tests the frame writer and FrameReader against literal bytes, and against each other. ReadAll
 * drives most reader tests: it feeds a stream in pieces of a chosen size, collects the frames and
 * ends with the error text, where "EOF" means a clean end. The buffer test calls Prepare and
 * Commit directly, because it watches the capacity between reads.
 */
#include "morvex/protocol/tcp/frame.h"

#include <gtest/gtest.h>

#include "morvex/protocol/tcp/test_bytes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace morvex::tcp {
namespace {

// Total length 0x10 is 12 fixed bytes plus 4 of header, with no body; the header holds Seq 5 and
// Type 9, the heartbeat.
const std::string kHeartbeat =
    Bytes({0xAC, 0xDF, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 4, 0x28, 0x05, 0x30, 0x09});

// Feeds the stream in pieces of `step` bytes and collects the frames and the
// final error (the stream's clean end included).
struct Outcome {
  std::vector<Message> frames;
  std::string err;
};
Outcome ReadAll(const std::string& stream, size_t step = 1) {
  FrameReader r;
  Outcome o;
  errors::Error err;
  // Stops feeding at the first error, since the reader stays failed from then on.
  for (size_t i = 0; i < stream.size() && !err; i += step) {
    r.Feed(std::string_view(stream).substr(i, step));
    Message m;
    FrameReader::Status st;
    while ((st = r.Next(m, err)) == FrameReader::kFrame) o.frames.push_back(m);
  }
  // Asked only when no frame failed; otherwise End would replace the parse error with the state of
  // the stream's end.
  if (!err) err = r.End(ErrEndOfStream);
  o.err = err.Text();
  return o;
}

TEST(FrameWriter, HeartbeatBytesAndRoundTrip) {
  Message hb;
  hb.header.Seq = 5;
  hb.header.Type = MessageTypeHeartbeat;
  std::string out;
  ASSERT_FALSE(AppendFrame(hb, out));
  EXPECT_EQ(out, kHeartbeat);

  Message req;
  req.header.Service = "share";
  req.header.Method = "GetData";
  req.header.Meta = {{"appid", "wx"}};
  req.Data = std::string(300, 'x');
  // Appended behind the heartbeat, so out now holds two frames in a row.
  ASSERT_FALSE(AppendFrame(req, out));
  // Pieces of 7 do not line up with the 16-byte heartbeat: the third piece covers bytes 14 to 20
  // and carries the end of one frame and the start of the next.
  auto o = ReadAll(out, 7);
  ASSERT_EQ(o.frames.size(), 2u);
  EXPECT_EQ(o.err, "EOF");
  EXPECT_EQ(o.frames[0].header, hb.header);
  EXPECT_EQ(o.frames[1].header, req.header);
  EXPECT_EQ(o.frames[1].Data, req.Data);

  Message huge;
  // A body of the full limit is already too long, as the 12 fixed bytes come on top.
  huge.Data.resize(kMaxFrameLength);
  std::string kept = "abc";
  EXPECT_TRUE(AppendFrame(huge, kept).Text().starts_with("failed to encode message: "));
  EXPECT_EQ(kept, "abc");
}

TEST(FrameReader, Table) {
  struct Case {
    std::string name;
    std::string stream;
    size_t frames;
    std::string err;
  } cases[] = {
      {"heartbeat", kHeartbeat, 1, "EOF"},
      {"http request line", "GET / HTTP/1.1\r\n\r\n", 0, "protocol invalid, 4, 71, 69"},
      {"bad type", Bytes({0xAC, 0xDF, 1, 0, 0, 0, 0, 12, 0, 0, 0, 0}), 0, "protocol type invalid"},
      {"reserved byte is ignored", Bytes({0xAC, 0xDF, 0, 7, 0, 0, 0, 12, 0, 0, 0, 0}), 1, "EOF"},
      {"total 11", Bytes({0xAC, 0xDF, 0, 0, 0, 0, 0, 11, 0, 0, 0, 0}), 0, "message length invalid"},
      {"total 5", Bytes({0xAC, 0xDF, 0, 0, 0, 0, 0, 5}), 0, "message length invalid"},
      {"total above the limit", Bytes({0xAC, 0xDF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 0,
       "message length invalid"},
      {"header beyond the frame", Bytes({0xAC, 0xDF, 0, 0, 0, 0, 0, 13, 0, 0, 0, 2, 0x28}), 0,
       "message length invalid"},
      {"bad header", Bytes({0xAC, 0xDF, 0, 0, 0, 0, 0, 14, 0, 0, 0, 2, 0x0a, 0x05}), 0,
       "unexpected EOF"},
      {"frame after a good one fails", kHeartbeat + "XXXX", 1, "protocol invalid, 4, 88, 88"},
  };
  for (const auto& c : cases) {
    // Once byte by byte and once as a single piece, as each stream is shorter than 1000 bytes. How
    // the bytes arrive must change neither the frames nor the error.
    for (size_t step : {size_t{1}, size_t{1000}}) {
      auto o = ReadAll(c.stream, step);
      EXPECT_EQ(o.frames.size(), c.frames) << c.name;
      EXPECT_EQ(o.err, c.err) << c.name << " step " << step;
    }
  }
}

TEST(FrameReader, TwelveByteFrameIsAZeroHeader) {
  auto o = ReadAll(Bytes({0xAC, 0xDF, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0}));
  ASSERT_EQ(o.frames.size(), 1u);
  EXPECT_EQ(o.frames[0].header, Header{});
  EXPECT_TRUE(o.frames[0].Data.empty());
}

TEST(FrameReader, EndOfStreamAtEveryPosition) {
  // Cutting the 16-byte heartbeat at each length from 0 to 16 covers the empty stream, each
  // partial frame and the whole one.
  for (size_t cut = 0; cut <= kHeartbeat.size(); ++cut) {
    std::string want;
    // At 0 and 16 no bytes are held; 4 is right after the prefix and 8 right after the total
    // length, both taken as clean ends.
    if (cut == 0 || cut == 4 || cut == 8 || cut == 16) {
      want = "EOF";
    } else if (cut < 4) {
      want = "failed to read tcp message prefix: unexpected EOF";
    } else {
      want = "unexpected EOF";
    }
    EXPECT_EQ(ReadAll(kHeartbeat.substr(0, cut)).err, want) << "cut at " << cut;
  }
  FrameReader r;
  r.Feed(kHeartbeat.substr(0, 2));
  auto reset = errors::New("connection reset by peer");
  // A real read failure keeps its own text and is not turned into "unexpected EOF".
  EXPECT_EQ(r.End(reset).Text(), "failed to read tcp message prefix: connection reset by peer");
}

// After a large frame the reader gives its memory back; while reading one it
// holds about that frame, not twice it.
TEST(FrameReader, BufferFollowsTheFrameAndShrinksAfterIt) {
  Message big;
  big.header.Seq = 1;
  big.Data = std::string(8 << 20, 'b');
  Message small;
  small.header.Seq = 2;
  small.Data = "s";
  std::string stream;
  ASSERT_FALSE(AppendFrame(big, stream));
  ASSERT_FALSE(AppendFrame(small, stream));

  FrameReader r;
  size_t peak = 0;
  std::vector<uint64_t> seqs;
  for (size_t i = 0; i < stream.size();) {
    // The room may be larger than asked for, and the loop fills all of it while the stream lasts.
    auto room = r.Prepare(16 << 10);
    size_t n = std::min(room.size(), stream.size() - i);
    std::memcpy(room.data(), stream.data() + i, n);
    r.Commit(n);
    i += n;
    peak = std::max(peak, r.Capacity());
    Message m;
    errors::Error err;
    while (r.Next(m, err) == FrameReader::kFrame) seqs.push_back(m.header.Seq);
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2}));
  EXPECT_GE(peak, big.Data.size());
  // The big frame is 8 MiB plus 14 bytes. Doubling fills 8 MiB exactly, and the last growth then
  // adds the 16 KiB asked for instead of going to 16 MiB.
  EXPECT_LT(peak, big.Data.size() + (1 << 20)) << "grows to the frame, not beyond";
  (void)r.Prepare(16 << 10);
  // Next does not release memory; the Prepare call just above does, once no more than a small rest
  // is held.
  EXPECT_LE(r.Capacity(), kKeptReadBuffer) << "the large frame's memory is given back";
}

}  // namespace
}  // namespace morvex::tcp
