/*
 * Encodes and decodes the frame header in the protobuf wire format. Encoding takes two passes that
 * must agree: HeaderSize computes the length that AppendFrame writes ahead of the header, and
 * AppendHeader then produces exactly that many bytes. Decoding walks the fields one after another,
 * reading each tag and then its value, with nested metadata entries going through DecodeEntry.
 * Fields it does not know are measured by SkipField, so that the header can keep their raw bytes
 * and an entry can pass over them.
 */
#include "morvex/protocol/tcp/header.h"

#include <fmt/format.h>

#include <limits>

namespace morvex {

std::string Header::GetMeta(const std::string& key) const {
  auto it = Meta.find(key);
  return it == Meta.end() ? std::string() : it->second;
}

void Header::Reset() {
  *this = Header{};
}

namespace tcp {
namespace {

// One byte for each started group of 7 bits, and one for zero: 300 >> 7 is 2, so 300 takes 2
// bytes. Must match what PutVarint writes.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the low 7 bits first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t StringFieldSize(std::string_view s) {
  // The leading 1 is the tag, a single byte for field numbers below 16. "share" takes 1 + 1 + 5 =
  // 7 bytes.
  return 1 + VarintSize(s.size()) + s.size();
}

void PutString(std::string& out, uint8_t tag, std::string_view s) {
  out.push_back(static_cast<char>(tag));
  PutVarint(out, s.size());
  out.append(s);
}

// Counts key and value even when empty, as AppendHeader writes both for each entry.
size_t EntrySize(const std::string& k, const std::string& v) {
  return StringFieldSize(k) + StringFieldSize(v);
}

// Reads a varint at `i`; the texts are those of the generated decoders.
errors::Error ReadVarint(std::string_view d, size_t& i, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // The tenth byte is read at shift 63. If it still announces another, shift becomes 70 and the
    // number is refused, whether or not more bytes are there.
    if (shift >= 64) return ErrIntOverflow;
    if (i >= d.size()) return ErrUnexpectedEOF;
    auto b = static_cast<uint8_t>(d[i++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return {};
  }
}

// Reads a length prefix and checks that the bytes it announces are present
// before `end`; `out` views them.
errors::Error ReadBytes(std::string_view d, size_t& i, size_t end, std::string_view& out) {
  uint64_t len = 0;
  if (auto err = ReadVarint(d, i, len)) return err;
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ErrInvalidLength;
  // Compared with what is left rather than by adding len to i, which could wrap for a huge length.
  if (len > end - i) return ErrUnexpectedEOF;
  out = d.substr(i, len);
  i += len;
  return {};
}

// The length of the field starting at d[0], groups included.
errors::Error SkipField(std::string_view d, size_t& n) {
  size_t i = 0;
  int depth = 0;
  while (i < d.size()) {
    uint64_t wire = 0;
    if (auto err = ReadVarint(d, i, wire)) return err;
    switch (wire & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (auto err = ReadVarint(d, i, ignored)) return err;
        break;
      }
      case 1:
        // May step past the end. The check at depth 0 catches that, and inside a group the loop
        // ends and reports the missing data.
        i += 8;
        break;
      case 2: {
        uint64_t len = 0;
        if (auto err = ReadVarint(d, i, len)) return err;
        if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return ErrInvalidLength;
        // A coarse bound that keeps i from wrapping; the exact check against the end follows once
        // the depth is back at 0.
        if (len > d.size()) return ErrUnexpectedEOF;
        i += len;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        // Met when the first tag is an end tag. DecodeHeader refuses that case itself, so this
        // serves fields inside a metadata entry.
        if (depth == 0) return ErrUnexpectedEndOfGroup;
        --depth;
        break;
      case 5:
        i += 4;
        break;
      default:
        return errors::Errorf("proto: illegal wireType {}", wire & 7);
    }
    // Inside a group the loop goes on to the next field until the end tags bring depth back to 0,
    // so n covers the group with all it contains.
    if (depth == 0) {
      if (i > d.size()) return ErrUnexpectedEOF;
      n = i;
      return {};
    }
  }
  return ErrUnexpectedEOF;
}

// Reads one key and value pair into meta. A missing key or value counts as empty, a repeated one
// takes its last occurrence, and a key already in meta gets the new value. Nothing is stored when
// the entry is malformed.
errors::Error DecodeEntry(std::string_view d, MetaData& meta) {
  std::string_view key, value;
  size_t i = 0;
  while (i < d.size()) {
    size_t start = i;
    uint64_t wire = 0;
    if (auto err = ReadVarint(d, i, wire)) return err;
    uint64_t field = wire >> 3;
    if ((field == 1 || field == 2) && (wire & 7) == 2) {
      std::string_view s;
      if (auto err = ReadBytes(d, i, d.size(), s)) return err;
      (field == 1 ? key : value) = s;
      continue;
    }
    size_t n = 0;
    // SkipField reads the tag again, so it gets the data from start, and n counts from there too.
    if (auto err = SkipField(d.substr(start), n)) return err;
    i = start + n;
  }
  meta[std::string(key)] = std::string(value);
  return {};
}

}  // namespace

// Each condition here has its twin in AppendHeader. A field added to one and not the other makes
// the header length in the frame wrong, and the peer then splits header and body at the wrong
// place.
size_t HeaderSize(const Header& h) {
  size_t n = 0;
  if (!h.Service.empty()) n += StringFieldSize(h.Service);
  if (!h.Method.empty()) n += StringFieldSize(h.Method);
  if (!h.Error.empty()) n += StringFieldSize(h.Error);
  for (const auto& [k, v] : h.Meta) {
    size_t e = EntrySize(k, v);
    n += 1 + VarintSize(e) + e;
  }
  if (h.Seq != 0) n += 1 + VarintSize(h.Seq);
  if (h.Type != 0) n += 1 + VarintSize(h.Type);
  if (h.Status != 0) n += 1 + VarintSize(h.Status);
  return n + h.unknown.size();
}

void AppendHeader(const Header& h, std::string& out) {
  out.reserve(out.size() + HeaderSize(h));
  // A tag is the field number times 8 plus the wire type: 0x0a is field 1 with type 2 (length and
  // bytes), 0x28 is field 5 with type 0 (varint).
  if (!h.Service.empty()) PutString(out, 0x0a, h.Service);
  if (!h.Method.empty()) PutString(out, 0x12, h.Method);
  if (!h.Error.empty()) PutString(out, 0x1a, h.Error);
  for (const auto& [k, v] : h.Meta) {
    out.push_back(0x22);
    // The entry is a nested message, so its size must be known before its key and value are
    // written.
    PutVarint(out, EntrySize(k, v));
    PutString(out, 0x0a, k);
    PutString(out, 0x12, v);
  }
  if (h.Seq != 0) {
    out.push_back(0x28);
    PutVarint(out, h.Seq);
  }
  if (h.Type != 0) {
    out.push_back(0x30);
    PutVarint(out, h.Type);
  }
  if (h.Status != 0) {
    out.push_back(0x38);
    PutVarint(out, h.Status);
  }
  out.append(h.unknown);
}

errors::Error DecodeHeader(std::string_view d, Header& h) {
  // Indexed by field number; the empty name fills index 0, which is refused before the lookup.
  static constexpr const char* kNames[] = {"",         "Service", "Method", "Error",
                                           "MetaData", "Seq",     "Type",   "Status"};
  // The caller may pass a header used before; without this, fields absent from the data would keep
  // old values and metadata would pile up.
  h.Reset();
  size_t i = 0;
  while (i < d.size()) {
    size_t start = i;
    uint64_t wire = 0;
    if (auto err = ReadVarint(d, i, wire)) return err;
    auto field = static_cast<int32_t>(wire >> 3);
    int wire_type = static_cast<int>(wire & 7);
    if (wire_type == 4) return errors::New("proto: Header: wiretype end group for non-group");
    if (field <= 0)
      return errors::Errorf("proto: Header: illegal tag {} (wire type {})", field, wire_type);
    if (field <= 7) {
      bool bytes_field = field <= 4;
      // Fields 1 to 4 must be length-delimited and 5 to 7 varints. A known field with another wire
      // type fails the whole header instead of being kept as unknown.
      if (wire_type != (bytes_field ? 2 : 0)) {
        return errors::Errorf("proto: wrong wireType = {} for field {}", wire_type, kNames[field]);
      }
      if (bytes_field) {
        std::string_view s;
        if (auto err = ReadBytes(d, i, d.size(), s)) return err;
        switch (field) {
          case 1:
            h.Service.assign(s);
            break;
          case 2:
            h.Method.assign(s);
            break;
          case 3:
            h.Error.assign(s);
            break;
          default:
            // Each occurrence of field 4 adds one entry, while for the other known fields the last
            // occurrence wins.
            if (auto err = DecodeEntry(s, h.Meta)) return err;
        }
        continue;
      }
      uint64_t v = 0;
      if (auto err = ReadVarint(d, i, v)) return err;
      switch (field) {
        case 5:
          h.Seq = v;
          break;
        case 6:
          // Keeps the low 32 bits of a larger number.
          h.Type = static_cast<uint32_t>(v);
          break;
        default:
          h.Status = static_cast<uint32_t>(v);
      }
      continue;
    }
    size_t n = 0;
    if (auto err = SkipField(d.substr(start), n)) return err;
    // The copy includes the tag, so AppendHeader can write the field back byte for byte.
    h.unknown.append(d.substr(start, n));
    i = start + n;
  }
  return {};
}

}  // namespace tcp
}  // namespace morvex
