/*
 * Chooses a record's wire form from the pointers its Body holds: its own encoder first, then
 * protobuf, else an error naming the type. Encoding and decoding keep the same precedence, so a
 * type offering both forms is read back as it was written.
 */
#include "morvex/codec/proto/body.h"

#include <boost/core/demangle.hpp>

#include "pkg/pbwire/wire.h"

namespace morvex {
namespace {

errors::Error NotCodable(const std::type_info* type) {
  std::string name = type == nullptr ? "nil" : boost::core::demangle(type->name());
  return errors::New("morvex.codec: " + name + " is not a protobuf message");
}

}  // namespace

errors::Result<std::string> EncodeBody(const Body& body) {
  if (body.empty_) return {std::string(), errors::Error{}};
  if (body.self_ != nullptr) return body.self_->Marshal();
  if (body.pb_ != nullptr) return sharesrv::pbwire::Marshal(*body.pb_);
  return {std::string(), NotCodable(body.type_)};
}

errors::Error DecodeBody(std::string_view data, const Body& body) {
  if (body.empty_ || body.type_ == nullptr) return {};
  // Body::Of casts const away, so this flag is what keeps a const record from being overwritten.
  if (body.readonly_ || (body.self_ == nullptr && body.pb_ == nullptr))
    return NotCodable(body.type_);
  if (body.self_ != nullptr) {
    // Clears values that the new data may not mention; if Unmarshal then fails, the old contents
    // are already gone.
    body.self_->Reset();
    return body.self_->Unmarshal(data);
  }
  return sharesrv::pbwire::Unmarshal(data, *body.pb_);
}

namespace codec {

errors::Result<std::string> Encode(const Body& body) {
  return EncodeBody(body);
}
errors::Error Decode(std::string_view data, const Body& body) {
  return DecodeBody(data, body);
}

}  // namespace codec
}  // namespace morvex
