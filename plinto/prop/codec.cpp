/*
 * Turns messages into wire bytes and a received byte stream back into messages. Encode packs the
 * body and appends one frame, or a run of chunk frames when the unpacked size is too big for one
 * packet. Next cuts whole frames off the caller's view; chunks gather in a buffer kept between
 * calls, so a decoder needs one stream's bytes in order. When the stream ends, EndOfStream turns
 * the leftover bytes into an error naming the part that was cut.
 */
#include "plinto/prop/codec.h"

#include <cstring>

#include "plinto/prop/pack.h"
#include "plinto/protocol/reader.h"
#include "plinto/protocol/wire.h"

namespace plinto::prop {
namespace {

errors::Error LengthError() {
  return errors::New("message length error");
}

std::string GuidText(const protocol::UUID& id) {
  std::string out = "[";
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(id.bytes[i]);
  }
  return out + "]";
}

}  // namespace

// Appends to `buf`, keeping what it holds, and changes `msg` itself: the body is packed in place
// and the header's length and flags are rewritten.
errors::Error Encode(Message& msg, std::string& buf) {
  MsgHeader& h = msg.GetHeader();
  h.Len = MsgHeaderLength;
  if (msg.GetRoute()) {
    h.Offset = MsgHeaderLength + MsgRouteHeaderLength;
    h.Flag |= MsgHeaderFlagRoute;
    h.Len = h.Offset;
  }
  // Taken before PackBody can change the size: the unpacked size decides on splitting and becomes
  // RealSize, while MessageSize counts the packed bytes.
  size_t n = msg.GetBody().size();
  size_t o = h.Offset;
  std::string& body = msg.MutableBody();
  PackBody(body, h);

  if (n + o <= MaxPacketSize) {
    h.AppendTo(buf);
    if (msg.GetRoute()) msg.GetRoute()->AppendTo(buf);
    buf += body;
    return {};
  }
  MsgSubpackHeader sub;
  sub.GUID = protocol::GetUUID();
  sub.MessageSize = static_cast<uint32_t>(body.size() + h.Offset);
  sub.RealSize = static_cast<uint32_t>(n + o);
  h.Flag |= MsgHeaderFlagPacket;
  for (size_t at = 0; at < body.size(); at += SubPacketSize) {
    // A packed body of 2 * SubPacketSize + 1 bytes gives indexes 0, 1 and 2, the last with one
    // byte. The subpack header trails the data.
    size_t c = std::min(SubPacketSize, body.size() - at);
    sub.Index = static_cast<uint32_t>(at / SubPacketSize);
    h.Len = static_cast<uint16_t>(c + h.Offset + MsgSubpackLength);
    h.AppendTo(buf);
    if (msg.GetRoute()) msg.GetRoute()->AppendTo(buf);
    buf.append(body, at, c);
    sub.AppendTo(buf);
  }
  return {};
}

Decoder::~Decoder() {
  Abandon();
}

// Gives the buffer back to the pool and forgets the join; a second call finds nothing to return.
void Decoder::Abandon() {
  if (!buffer_.empty() || buffer_.capacity() != 0) WritePool().Put(std::move(buffer_));
  buffer_ = Bytes();
  joining_ = false;
  offset_ = 0;
  length_ = 0;
}

// No message and no error means more bytes are needed: an incomplete frame stays in `in`, to be
// offered again with its continuation.
errors::Result<std::optional<Message>> Decoder::Next(std::string_view& in) {
  for (;;) {
    if (in.size() < MsgHeaderLength) return {std::nullopt, {}};
    MsgHeader h = MsgHeader::Parse(in);
    if (h.Len == 0) return {std::nullopt, LengthError()};
    bool route = h.Offset == MsgHeaderLength + MsgRouteHeaderLength;
    // The offset, not the flag, decides whether a route is parsed.
    if ((h.Offset != MsgHeaderLength && !route) || ((h.Flag & MsgHeaderFlagOffset) && !route)) {
      return {std::nullopt, errors::Errorf("message offset error: {}", h.Offset)};
    }
    bool chunk = h.Flag & MsgHeaderFlagPacket;
    // Keeps the subtraction that sizes `part` from wrapping below zero.
    if (h.Len < h.Offset + (chunk ? MsgSubpackLength : 0)) return {std::nullopt, LengthError()};
    if (in.size() < h.Len) return {std::nullopt, {}};

    std::string_view frame = in.substr(0, h.Len);
    in.remove_prefix(h.Len);
    std::optional<MsgBaseRoute> rt;
    if (route) rt = MsgBaseRoute::Parse(frame.substr(MsgHeaderLength));

    if (!chunk) {
      std::string body(frame.substr(h.Offset));
      if (auto err = UnpackByHeader(h, body)) {
        return {std::nullopt, errors::Wrap(err, "failed to unpack body")};
      }
      return {Message(h, rt, std::move(body)), {}};
    }

    std::string_view part = frame.substr(h.Offset, h.Len - h.Offset - MsgSubpackLength);
    auto sub = MsgSubpackHeader::Parse(frame.substr(h.Len - MsgSubpackLength));
    if (sub.MessageSize == 0 || sub.RealSize == 0) continue;  // a void chunk
    if (sub.Index == 0) {
      if (sub.MessageSize < h.Offset) {
        Abandon();
        return {std::nullopt, errors::Errorf("subpack size error: message size {} below offset {}",
                                             sub.MessageSize, h.Offset)};
      }
      size_t l = sub.MessageSize - h.Offset;
      if (l > MaxJoinedSize) {
        Abandon();
        return {std::nullopt, errors::Errorf("subpack size error: message size {} above {}",
                                             sub.MessageSize, MaxJoinedSize)};
      }
      // A finished join leaves its buffer here, so another of the same length reuses it without a
      // trip to the pool.
      if (length_ != l || buffer_.size() < l) {
        Abandon();
        buffer_ = WritePool().Get(l);
        if (buffer_.size() < l) buffer_.resize(l);
      }
      joining_ = true;
      length_ = l;
      offset_ = 0;
      guid_ = sub.GUID;
    } else {
      if (!joining_)
        return {std::nullopt, errors::New("subpack error: chunk without a first chunk")};
      if (sub.GUID != guid_) {
        auto err = errors::Errorf("subpack guid error {} != {}, total length: {}", GuidText(guid_),
                                  GuidText(sub.GUID), h.Len);
        Abandon();
        return {std::nullopt, err};
      }
    }
    // offset_ never exceeds length_, so the subtraction cannot wrap. With 900 of 1000 bytes
    // joined, a chunk of 200 is refused.
    if (part.size() > length_ - offset_) {
      auto err = errors::Errorf("subpack error: chunk of {} bytes carries the join past {} bytes",
                                part.size(), length_);
      Abandon();
      return {std::nullopt, err};
    }
    if (!part.empty()) std::memcpy(buffer_.data() + offset_, part.data(), part.size());
    offset_ += part.size();
    if (offset_ < length_) continue;

    joining_ = false;
    // The cast keeps 16 bits, so after a large join the body's size, not Len, tells the true
    // length.
    h.Len = static_cast<uint16_t>(offset_ + MsgHeaderLength);
    std::string body(reinterpret_cast<const char*>(buffer_.data()), length_);
    if (auto err = UnpackByHeader(h, body)) {
      return {std::nullopt, errors::Wrap(err, "failed to unpack body")};
    }
    return {Message(h, rt, std::move(body)), {}};
  }
}

// Expects the bytes Next left over, less than one whole frame.
errors::Error Decoder::EndOfStream(std::string_view rest) {
  auto end = [](const char* what, size_t have, size_t /*want*/) {
    // ErrEOF means that none of the named part arrived, even if earlier parts did: a header with
    // no body byte gives ErrEOF, one body byte more gives ErrUnexpectedEOF.
    return errors::Wrap(have == 0 ? protocol::ErrEOF : protocol::ErrUnexpectedEOF, what);
  };
  if (rest.size() < MsgHeaderLength) return end("failed to reading message header", rest.size(), 8);
  MsgHeader h = MsgHeader::Parse(rest);
  size_t at = MsgHeaderLength;
  if (h.Offset == MsgHeaderLength + MsgRouteHeaderLength) {
    if (rest.size() < at + MsgRouteHeaderLength) {
      return end("failed to reading message route header", rest.size() - at, MsgRouteHeaderLength);
    }
    at += MsgRouteHeaderLength;
  }
  if (h.Flag & MsgHeaderFlagPacket) {
    // Counts the chunk's data as 0 when Len is too small to hold the offset and trailer.
    size_t c = h.Len >= h.Offset + MsgSubpackLength ? h.Len - h.Offset - MsgSubpackLength : 0;
    if (rest.size() < at + c) return end("failed to reading subpack message", rest.size() - at, c);
    return end("failed to reading message subpack", rest.size() - at - c, MsgSubpackLength);
  }
  return end("failed to reading body", rest.size() - at, 0);
}

}  // namespace plinto::prop
