#pragma once
// The frame on the wire, both directions, integers big-endian:
//
//   0  2  magic 0xAC 0xDF
//   2  1  protocol message type, 0 is the only one
//   3  1  reserved: written 0, ignored when read
//   4  4  total length = 12 + header length + body length
//   8  4  header length
//   12    header (codec/proto/header.h), then the body
//
// FrameReader takes the bytes of one stream as they arrive and hands out
// whole frames; it never allocates more than the frame being read needs,
// refuses frames longer than kMaxFrameLength so a peer cannot make the
// process reserve gigabytes, and goes back to a buffer of at most
// kKeptReadBuffer once a larger frame is consumed, so an idle stream does not
// keep the size of the largest frame it ever carried. One reader per stream;
// not thread-safe.
//
//   FrameReader r;
//   r.Feed(bytes);
//   Message m; errors::Error err;
//   while (r.Next(m, err) == FrameReader::kFrame) Handle(m);
//   if (err) ...;                          // the stream is unusable now
//   on end of stream: err = r.End(ErrEndOfStream);

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libs/errors/error.h"
#include "morvex/protocol/tcp/message.h"

namespace morvex::tcp {

inline constexpr size_t kPrefixLength = 4;
inline constexpr size_t kFixedLength = 12;
// The largest frame accepted or sent: 16 MiB.
inline constexpr uint32_t kMaxFrameLength = 16u << 20;
// The largest read buffer kept between frames: 64 KiB.
inline constexpr size_t kKeptReadBuffer = 64u << 10;

// The clean end of a stream.
inline constexpr errors::Node kEndOfStream{"EOF"};
inline constinit const errors::Error ErrEndOfStream{&kEndOfStream};
inline constexpr errors::Node kLengthInvalid{"message length invalid"};
inline constinit const errors::Error ErrLengthInvalid{&kLengthInvalid};
inline constexpr errors::Node kTypeInvalid{"protocol type invalid"};
inline constinit const errors::Error ErrTypeInvalid{&kTypeInvalid};

// Appends the frame of `msg` to `out`. Fails with "failed to encode message: "
// and the cause, leaving `out` as it was, when the frame would exceed
// kMaxFrameLength.
errors::Error AppendFrame(const Message& msg, std::string& out);

class FrameReader {
 public:
  enum Status { kFrame, kNeedMore, kError };

  explicit FrameReader(uint32_t max_length = kMaxFrameLength) : max_(max_length) {}

  // Appends received bytes.
  void Feed(std::string_view bytes);
  // Room for at least `n` more bytes at the end; Commit how many were filled.
  std::span<char> Prepare(size_t n);
  void Commit(size_t n);

  // The next whole frame into `msg` (kFrame), kNeedMore, or kError with the
  // reason in `err`; after an error the reader stays failed.
  Status Next(Message& msg, errors::Error& err);

  // What the stream's end means at the current position: `cause` unchanged
  // at a frame boundary, right after a prefix or right after the length;
  // "failed to read tcp message prefix: " + cause inside the prefix;
  // "unexpected EOF" in place of a clean end elsewhere. `cause` is
  // ErrEndOfStream for a clean end, else the read failure.
  errors::Error End(const errors::Error& cause) const;

  // Bytes of an unfinished frame held now.
  size_t Buffered() const { return end_ - pos_; }
  // The total length the next frame announces, once its first 8 bytes are
  // held; 0 before that.
  uint32_t Announced() const;
  // Bytes of the read buffer now (what the reader holds in memory).
  size_t Capacity() const { return buf_.capacity(); }

 private:
  std::string buf_;
  size_t pos_ = 0;  // start of the current frame
  size_t end_ = 0;  // end of the received bytes
  uint32_t max_;
  errors::Error failed_;
};

}  // namespace morvex::tcp
