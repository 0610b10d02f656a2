#pragma once
// The codec behind every platform message of rpcdata.h: each message lists
// its fields once (number, names, member) and this template derives the
// exact proto3 encoder, size, decoder, reset and compact text form from the
// list.
//
// Encoding: fields in ascending number, zero scalars and empty texts, lists
// and maps left out, unknown fields written back last; a map entry always
// carries its key and value (an absent DataValue leaves the value out); an
// int32 list is one packed field; signed 32-bit values are sign-extended.
// Decoding merges into what the message holds (callers Reset first) and
// fails with the protobuf runtime's texts ("unexpected EOF",
// "proto: <Msg>: illegal tag ..."); fields decoded before a failure stay.
//
// Messages are plain values: one thread at a time may change a message;
// distinct messages may be used on different threads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/errors/error.h"
#include "plinto/protocol/wire.h"

namespace plinto::protocol {

// What the RPC body codec needs from a message with its own codec.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // Bytes Marshal produces.
  virtual size_t Size() const = 0;
  // The encoding; the error is always none.
  virtual errors::Result<std::string> Marshal() const = 0;
  // Decodes `data` over the current content.
  virtual errors::Error Unmarshal(std::string_view data) = 0;
  // Every field to zero, unknown fields dropped.
  virtual void Reset() = 0;
  // The compact one-line text form.
  virtual std::string String() const = 0;
  // "protocol.<Name>".
  virtual std::string_view FullName() const = 0;
};

// One field of message M: its number, the record's name (used in error
// texts), the schema's name (used in the text form) and the member.
template <class M, class T>
struct Field {
  uint32_t num;
  const char* name;
  const char* schema_name;
  T M::*member;
};

namespace detail {

template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool kIsInt =
    std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;

template <class T>
uint64_t Widen(T v) {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return v;
  } else {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  }
}

template <class T>
constexpr uint8_t WireTypeOf() {
  return kIsInt<T> ? 0 : 2;
}

void AppendQuoted(std::string& out, std::string_view s);

// Size of one value without its key: a varint, or length and bytes, or a
// nested message (an absent one is 0 and is not written).
template <class T>
size_t ElemSize(const T& v) {
  if constexpr (kIsInt<T>) {
    return wire::Sov(Widen(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return wire::Sov(v.size()) + v.size();
  } else {
    static_assert(IsOptional<T>::value);
    if (!v) return 0;
    size_t s = v->Size();
    return wire::Sov(s) + s;
  }
}

template <class T>
bool ElemPresent(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v.has_value();
  } else {
    return true;
  }
}

template <class T>
void WriteElem(wire::BackWriter& w, const T& v) {
  if constexpr (kIsInt<T>) {
    w.Varint(Widen(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.Bytes(v);
    w.Varint(v.size());
  } else {
    size_t before = w.pos;
    w.pos -= v->MarshalToSizedBuffer(std::span<uint8_t>(w.buf, w.pos));
    w.Varint(before - w.pos);
  }
}

// Reads one map key or value; ints ignore the wire type the peer gave.
template <class T>
errors::Error ReadElem(std::string_view in, size_t& pos, T& out) {
  if constexpr (kIsInt<T>) {
    uint64_t v = 0;
    if (auto err = wire::ReadVarint(in, pos, v)) return err;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    size_t end = 0;
    if (auto err = wire::ReadLength(in, pos, end)) return err;
    out.assign(in.substr(pos, end - pos));
    pos = end;
    return {};
  } else {
    size_t end = 0;
    if (auto err = wire::ReadLength(in, pos, end)) return err;
    out.emplace();
    auto err = out->Unmarshal(in.substr(pos, end - pos));
    pos = end;
    return err;
  }
}

template <class T>
void AppendElemText(std::string& out, const T& v) {
  if constexpr (kIsInt<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out, v);
  } else {
    out += '<';
    if (v) out += v->String();
    out += '>';
  }
}

template <class T>
size_t FieldSize(const T& v) {
  if constexpr (kIsInt<T>) {
    return v == 0 ? 0 : 1 + wire::Sov(Widen(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty() ? 0 : 1 + ElemSize(v);
  } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
    if (v.empty()) return 0;
    size_t l = 0;
    for (auto e : v) l += wire::Sov(Widen(e));
    return 1 + wire::Sov(l) + l;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    size_t n = 0;
    for (const auto& e : v) n += 1 + ElemSize(e);
    return n;
  } else {
    static_assert(IsMap<T>::value);
    size_t n = 0;
    for (const auto& [k, val] : v) {
      size_t e = 1 + ElemSize(k) + (ElemPresent(val) ? 1 + ElemSize(val) : 0);
      n += 1 + wire::Sov(e) + e;
    }
    return n;
  }
}

template <class T>
void WriteField(wire::BackWriter& w, uint32_t num, const T& v) {
  if constexpr (kIsInt<T>) {
    if (v == 0) return;
    w.Varint(Widen(v));
    w.Byte(static_cast<uint8_t>(num << 3));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.empty()) return;
    WriteElem(w, v);
    w.Byte(static_cast<uint8_t>(num << 3 | 2));
  } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
    if (v.empty()) return;
    size_t end = w.pos;
    for (auto it = v.rbegin(); it != v.rend(); ++it) w.Varint(Widen(*it));
    w.Varint(end - w.pos);
    w.Byte(static_cast<uint8_t>(num << 3 | 2));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      WriteElem(w, *it);
      w.Byte(static_cast<uint8_t>(num << 3 | 2));
    }
  } else {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      size_t end = w.pos;
      if (ElemPresent(it->second)) {
        WriteElem(w, it->second);
        w.Byte(static_cast<uint8_t>(2 << 3 | WireTypeOf<V>()));
      }
      WriteElem(w, it->first);
      w.Byte(static_cast<uint8_t>(1 << 3 | WireTypeOf<K>()));
      w.Varint(end - w.pos);
      w.Byte(static_cast<uint8_t>(num << 3 | 2));
    }
  }
}

// Reads one map entry, the bytes in[pos, end).
template <class K, class V>
errors::Error ReadEntry(std::string_view entry, std::map<K, V>& m) {
  K key{};
  V value{};
  size_t pos = 0;
  while (pos < entry.size()) {
    size_t start = pos;
    uint64_t tag = 0;
    if (auto err = wire::ReadVarint(entry, pos, tag)) return err;
    auto num = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
    if (num == 1) {
      if (auto err = ReadElem(entry, pos, key)) return err;
    } else if (num == 2) {
      if (auto err = ReadElem(entry, pos, value)) return err;
    } else {
      auto [skip, err] = wire::Skip(entry.substr(start));
      if (err) return err;
      if (skip > entry.size() - start) return ErrUnexpectedEOF;
      pos = start + static_cast<size_t>(skip);
    }
  }
  m.insert_or_assign(std::move(key), std::move(value));
  return {};
}

template <class T>
errors::Error ReadField(std::string_view in, size_t& pos, uint8_t wt, const char* name, T& v) {
  auto wrong = [&] { return errors::Errorf("proto: wrong wireType = {} for field {}", wt, name); };
  if constexpr (kIsInt<T>) {
    if (wt != 0) return wrong();
    uint64_t x = 0;
    if (auto err = wire::ReadVarint(in, pos, x)) return err;
    v = static_cast<T>(x);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (wt != 2) return wrong();
    return ReadElem(in, pos, v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (wt != 2) return wrong();
    return ReadElem(in, pos, v.emplace_back());
  } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
    if (wt == 0) return ReadElem(in, pos, v.emplace_back());
    if (wt != 2) return wrong();
    size_t end = 0;
    if (auto err = wire::ReadLength(in, pos, end)) return err;
    std::string_view run = in.substr(0, end);
    if (v.empty()) {
      size_t n = 0;
      for (size_t i = pos; i < end; ++i) n += static_cast<uint8_t>(run[i]) < 0x80;
      v.reserve(n);
    }
    while (pos < end) {
      if (auto err = ReadElem(run, pos, v.emplace_back())) return err;
    }
    return {};
  } else {
    if (wt != 2) return wrong();
    size_t end = 0;
    if (auto err = wire::ReadLength(in, pos, end)) return err;
    auto entry = in.substr(pos, end - pos);
    pos = end;
    return ReadEntry(entry, v);
  }
}

template <class T>
void AppendFieldText(std::string& out, const char* name, const T& v) {
  if constexpr (kIsInt<T> || std::is_same_v<T, std::string>) {
    if constexpr (kIsInt<T>) {
      if (v == 0) return;
    } else {
      if (v.empty()) return;
    }
    out += name;
    out += ':';
    AppendElemText(out, v);
    out += ' ';
  } else if constexpr (IsMap<T>::value) {
    for (const auto& [k, val] : v) {
      out += name;
      out += ":<key:";
      AppendElemText(out, k);
      out += " value:";
      AppendElemText(out, val);
      out += " > ";
    }
  } else {
    for (const auto& e : v) {
      out += name;
      out += ':';
      AppendElemText(out, e);
      out += ' ';
    }
  }
}

}  // namespace detail

// Base of every platform message M. M defines kName ("ReplyCommon") and
// `static constexpr auto Fields()`, a tuple of Field<M, T> in number order.
template <class M>
class Message : public Marshaler {
 public:
  size_t Size() const override {
    size_t n = 0;
    std::apply([&](const auto&... f) { ((n += detail::FieldSize(self().*(f.member))), ...); },
               M::Fields());
    return n + unknown_fields.size();
  }

  errors::Result<std::string> Marshal() const override {
    std::string out(Size(), '\0');
    MarshalToSizedBuffer(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    return {std::move(out), errors::Error{}};
  }

  // Encodes into the first Size() bytes of `buf` (which must have room).
  errors::Result<size_t> MarshalTo(std::span<uint8_t> buf) const {
    size_t n = Size();
    MarshalToSizedBuffer(buf.first(n));
    return {n, {}};
  }

  // Writes the encoding so that it ends at the end of `buf`, leaving the
  // bytes in front untouched; returns its length. `buf` holds Size() bytes
  // at least.
  size_t MarshalToSizedBuffer(std::span<uint8_t> buf) const {
    wire::BackWriter w{buf.data(), buf.size()};
    w.Bytes(unknown_fields);
    WriteReversed(w, std::make_index_sequence<std::tuple_size_v<decltype(M::Fields())>>{});
    return buf.size() - w.pos;
  }

  errors::Error Unmarshal(std::string_view in) override {
    size_t pos = 0;
    while (pos < in.size()) {
      size_t start = pos;
      uint64_t tag = 0;
      if (auto err = wire::ReadVarint(in, pos, tag)) return err;
      auto num = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
      auto wt = static_cast<uint8_t>(tag & 7);
      if (wt == 4) return errors::Errorf("proto: {}: wiretype end group for non-group", M::kName);
      if (num <= 0)
        return errors::Errorf("proto: {}: illegal tag {} (wire type {})", M::kName, num, wt);
      bool known = false;
      errors::Error err;
      std::apply(
          [&](const auto&... f) {
            ((!known && f.num == static_cast<uint32_t>(num)
                  ? (known = true, err = detail::ReadField(in, pos, wt, f.name, self().*(f.member)),
                     0)
                  : 0),
             ...);
          },
          M::Fields());
      if (err) return err;
      if (known) continue;
      auto [skip, serr] = wire::Skip(in.substr(start));
      if (serr) return serr;
      if (skip > in.size() - start) return ErrUnexpectedEOF;
      pos = start + static_cast<size_t>(skip);
      unknown_fields.append(in.substr(start, pos - start));
    }
    return {};
  }

  void Reset() override { self() = M{}; }

  std::string String() const override {
    std::string out;
    std::apply(
        [&](const auto&... f) {
          (detail::AppendFieldText(out, f.schema_name, self().*(f.member)), ...);
        },
        M::Fields());
    return out;
  }

  std::string_view FullName() const override { return M::kFullName; }

  // Raw bytes, keys included, of every field decoding did not recognise.
  std::string unknown_fields;

 private:
  const M& self() const { return static_cast<const M&>(*this); }
  M& self() { return static_cast<M&>(*this); }

  template <size_t... I>
  void WriteReversed(wire::BackWriter& w, std::index_sequence<I...>) const {
    constexpr size_t n = sizeof...(I);
    auto fields = M::Fields();
    (WriteOne(w, std::get<n - 1 - I>(fields)), ...);
  }

  template <class F>
  void WriteOne(wire::BackWriter& w, const F& f) const {
    detail::WriteField(w, f.num, self().*(f.member));
  }
};

}  // namespace plinto::protocol
