#pragma once
// Writing and reading whole prop messages.
//
// Encode packs a message and appends its frame, or the frames of its
// chunks, to a buffer. A Decoder reads messages from the bytes of one
// connection: it keeps that connection's join of split messages, so every
// connection has its own Decoder and chunks of different connections never
// mix.
//
//   Decoder dec;                      // one per connection
//   rbuf.append(received);
//   std::string_view in = rbuf;
//   for (;;) {
//     auto [msg, err] = dec.Next(in); // consumes whole frames from `in`
//     if (err) -> drop the connection
//     if (!msg) break;                // `in` holds at most part of a frame
//     handle(*msg);
//   }
//   rbuf.erase(0, rbuf.size() - in.size());
//
// A Decoder is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/errors/error.h"
#include "plinto/prop/bytepool.h"
#include "plinto/prop/frame.h"

namespace plinto::prop {

// Packs the body of `msg` and appends its frames to `buf`. The header of
// `msg` keeps the values of the last frame written. Never fails.
errors::Error Encode(Message& msg, std::string& buf);

class Decoder {
 public:
  Decoder() = default;
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next complete message at the front of `in`. Whole frames are
  // consumed from `in` (chunks of a split message too, while the join goes
  // on); a frame that is not complete yet is left in `in` and no message
  // and no error come back. An error means the stream is malformed: the
  // caller drops the connection.
  errors::Result<std::optional<Message>> Next(std::string_view& in);

  // Whether a join of a split message is under way.
  bool Joining() const { return joining_; }

  // The error of a stream that ended with `rest` left over: the end of the
  // input (protocol::ErrEOF) before a frame, or an unexpected end inside
  // one, each behind the text of the part that was being read.
  static errors::Error EndOfStream(std::string_view rest);

 private:
  void Abandon();

  // The join under way: the message's GUID, the buffer (from WritePool),
  // bytes joined so far and the packed length announced by the first chunk.
  bool joining_ = false;
  protocol::UUID guid_;
  Bytes buffer_;
  size_t offset_ = 0;
  size_t length_ = 0;
};

}  // namespace plinto::prop
