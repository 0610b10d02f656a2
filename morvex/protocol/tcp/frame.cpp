/*
 * Turns messages into length-prefixed frames and cuts a byte stream back into messages. Received
 * bytes enter the reader's buffer through Prepare and Commit, or Feed, which wraps both; Next then
 * parses from pos_ and moves it past each whole frame. The bytes between pos_ and end_ are those
 * not yet consumed, and Prepare is where the buffer is compacted, grown or shrunk. A span from
 * Prepare is valid until the next Prepare or Feed, which may move the buffer.
 */
#include "morvex/protocol/tcp/frame.h"

#include <algorithm>
#include <cstring>

namespace morvex::tcp {
namespace {

void PutU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t GetU32(const char* p) {
  // Plain char may be signed; a byte such as 0xFF would then widen to a negative number and spoil
  // the sum.
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

errors::Error AppendFrame(const Message& msg, std::string& out) {
  size_t header_len = HeaderSize(msg.header);
  size_t total = kFixedLength + header_len + msg.Data.size();
  // Checked before the first write, so a refused message leaves out unchanged and the total fits
  // the 32-bit field.
  if (total > kMaxFrameLength) {
    return errors::Wrap(errors::Errorf("frame of {} bytes exceeds {}", total, kMaxFrameLength),
                        "failed to encode message");
  }
  out.reserve(out.size() + total);
  out.push_back(static_cast<char>(0xAC));
  out.push_back(static_cast<char>(0xDF));
  out.push_back(0);
  out.push_back(0);
  PutU32(out, static_cast<uint32_t>(total));
  PutU32(out, static_cast<uint32_t>(header_len));
  AppendHeader(msg.header, out);
  out.append(msg.Data);
  return {};
}

void FrameReader::Feed(std::string_view bytes) {
  auto room = Prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::span<char> FrameReader::Prepare(size_t n) {
  size_t held = end_ - pos_;
  if (buf_.size() > kKeptReadBuffer && held + n <= kKeptReadBuffer) {
    // A large frame is done: give its memory back.
    std::string small(held + n, '\0');
    std::memcpy(small.data(), buf_.data() + pos_, held);
    buf_.swap(small);
    pos_ = 0;
    end_ = held;
  } else if (pos_ > 0 && (pos_ == end_ || pos_ >= buf_.size() / 2)) {
    // Moving only when nothing is held or the consumed part fills half the buffer keeps copying
    // rare. The ranges may overlap, hence memmove.
    std::memmove(buf_.data(), buf_.data() + pos_, held);
    end_ = held;
    pos_ = 0;
  }
  if (buf_.size() - end_ < n) {
    size_t need = end_ + n;
    size_t grow = std::max(need, buf_.size() * 2);
    // Doubling stops at the end of the frame being read: a frame of 16 MiB
    // takes 16 MiB, not 32.
    if (held >= 8) {
      // The announced length can only lower grow, so a huge claim reserves nothing by itself. With
      // a full 64 KiB buffer, n of 16 KiB and a 100 KiB frame at its start, need is 80 KiB and
      // doubling gives 128 KiB, cut to 100 KiB.
      size_t frame_end = pos_ + GetU32(buf_.data() + pos_ + 4);
      if (frame_end > end_) grow = std::min(grow, std::max(need, frame_end));
    }
    // A new string of the exact size: resize may double the capacity.
    std::string bigger(grow, '\0');
    std::memcpy(bigger.data(), buf_.data(), end_);
    buf_.swap(bigger);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::Commit(size_t n) {
  end_ += n;
}

FrameReader::Status FrameReader::Next(Message& msg, errors::Error& err) {
  if (failed_) {
    err = failed_;
    return kError;
  }
  const char* p = buf_.data() + pos_;
  size_t have = end_ - pos_;
  // Nothing is consumed on kNeedMore; the next call parses again from the same pos_.
  if (have < kPrefixLength) return kNeedMore;
  auto b0 = static_cast<uint8_t>(p[0]), b1 = static_cast<uint8_t>(p[1]);
  if (b0 != 0xAC || b1 != 0xDF) {
    failed_ = errors::Errorf("protocol invalid, {}, {}, {}", kPrefixLength, b0, b1);
  } else if (p[2] != 0) {
    failed_ = ErrTypeInvalid;
  } else if (have < 8) {
    return kNeedMore;
  } else {
    uint32_t total = GetU32(p + 4);
    // Judged from 8 bytes, before the body is waited for. The lower bound also keeps total -
    // kFixedLength below from wrapping.
    if (total < kFixedLength || total > max_) {
      failed_ = ErrLengthInvalid;
    } else if (have < total) {
      return kNeedMore;
    } else {
      uint32_t header_len = GetU32(p + 8);
      if (header_len > total - kFixedLength) {
        failed_ = ErrLengthInvalid;
      } else if (auto herr = DecodeHeader({p + kFixedLength, header_len}, msg.header)) {
        failed_ = herr;
      } else {
        // Header and body are copied out, so msg outlives later changes to the buffer.
        msg.Data.assign(p + kFixedLength + header_len, total - kFixedLength - header_len);
        pos_ += total;
        return kFrame;
      }
    }
  }
  err = failed_;
  return kError;
}

uint32_t FrameReader::Announced() const {
  return end_ - pos_ >= 8 ? GetU32(buf_.data() + pos_ + 4) : 0;
}

errors::Error FrameReader::End(const errors::Error& cause) const {
  size_t have = end_ - pos_;
  bool clean = errors::Is(cause, ErrEndOfStream);
  if (have == 0) return clean ? cause : errors::Wrap(cause, "failed to read tcp message prefix");
  if (have < kPrefixLength) {
    return errors::Wrap(clean ? ErrUnexpectedEOF : cause, "failed to read tcp message prefix");
  }
  // Exactly 4 or 8 bytes held count as a stop between two reads, so a clean end stays clean
  // although a frame has begun.
  if (have == kPrefixLength || have == 8) return cause;
  return clean ? ErrUnexpectedEOF : cause;
}

}  // namespace morvex::tcp
