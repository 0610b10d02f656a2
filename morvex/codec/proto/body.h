#pragma once
// The body codec: turns argument and reply records into the bytes of a frame
// body and back. Two kinds of records go on the wire: protobuf messages, and
// records that carry their own encoder (SelfCoded). Anything else fails at
// run time with "morvex.codec: <type> is not a protobuf message", so a method
// whose reply type the codec cannot carry still runs and then answers with
// that error.
//
//   MyReq req; auto [bytes, err] = codec::Encode(Body::Of(&req));
//   MyReply reply; err = codec::Decode(bytes, Body::Of(&reply));

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "libs/errors/error.h"

namespace morvex {

// A record with its own wire form.
class SelfCoded {
 public:
  virtual ~SelfCoded() = default;
  virtual errors::Result<std::string> Marshal() const = 0;
  // Fills the record from `data`; the record was reset before.
  virtual errors::Error Unmarshal(std::string_view data) = 0;
  virtual void Reset() = 0;
};

// A non-owning view of one argument or reply record of any type. A record
// type without fields (an empty struct) encodes to no bytes and ignores what
// it is decoded from; a default Body (no record) likewise.
class Body {
 public:
  Body() = default;

  template <typename T>
  static Body Of(T* v) {
    Body b;
    b.type_ = &typeid(T);
    b.empty_ = std::is_empty_v<T>;
    if (v == nullptr) return b;
    if constexpr (std::is_base_of_v<SelfCoded, T>) b.self_ = v;
    if constexpr (std::is_base_of_v<google::protobuf::Message, T>) b.pb_ = v;
    return b;
  }
  template <typename T>
  static Body Of(const T* v) {
    Body b = Of(const_cast<T*>(v));
    b.readonly_ = true;
    return b;
  }

  // Writable when made from a non-const pointer.
  bool Writable() const { return !readonly_; }

 private:
  friend errors::Result<std::string> EncodeBody(const Body& body);
  friend errors::Error DecodeBody(std::string_view data, const Body& body);

  const std::type_info* type_ = nullptr;
  SelfCoded* self_ = nullptr;
  google::protobuf::Message* pb_ = nullptr;
  bool readonly_ = false;
  bool empty_ = false;  // a record without fields: nothing to encode or fill
};

namespace codec {

// The body bytes of the record: its own encoder when it has one, else the
// protobuf encoding (text fields must be valid UTF-8).
errors::Result<std::string> Encode(const Body& body);

// Resets the record and fills it from `data`.
errors::Error Decode(std::string_view data, const Body& body);

}  // namespace codec
}  // namespace morvex
