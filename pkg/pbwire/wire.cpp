#include "pkg/pbwire/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <mutex>
#include <vector>

#include "pkg/json/quote.h"
#include "pkg/log/log.h"

namespace sharesrv::pbwire {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::internal::WireFormatLite;

bool StrictUTF8(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_STRING &&
         f->file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
}

errors::Error BadField(const FieldDescriptor* f) {
  return errors::Wrapf(ErrInvalidUTF8, "proto: {}", f->full_name());
}

errors::Error Check(const Message& msg) {
  const Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map entries are messages too, so keys and values are covered here.
      if (f->is_repeated()) {
        int n = r->FieldSize(msg, f);
        for (int i = 0; i < n; ++i) {
          if (auto err = Check(r->GetRepeatedMessage(msg, f, i))) return err;
        }
      } else if (auto err = Check(r->GetMessage(msg, f))) {
        return err;
      }
      continue;
    }
    if (!StrictUTF8(f)) continue;
    std::string scratch;
    if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        if (!json::IsValidUTF8(r->GetRepeatedStringReference(msg, f, i, &scratch))) {
          return BadField(f);
        }
      }
    } else if (!json::IsValidUTF8(r->GetStringReference(msg, f, &scratch))) {
      return BadField(f);
    }
  }
  return {};
}

errors::Error Malformed(const Message& msg) {
  return errors::Wrapf(ErrMalformed, "proto: {}", msg.GetDescriptor()->full_name());
}

// The wire type each field kind is written with.
int WireTypeOf(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return WireFormatLite::WIRETYPE_FIXED64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return WireFormatLite::WIRETYPE_FIXED32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    case FieldDescriptor::TYPE_GROUP:
      return WireFormatLite::WIRETYPE_START_GROUP;
    default:
      return WireFormatLite::WIRETYPE_VARINT;
  }
}

// Whether every known field of a proto3 message in `data`, at any depth,
// came with its own wire type (a packable list packed or not). The runtime
// keeps a mismatch as an unknown field, and inside a map entry silently
// drops it, so the bytes are read again once they have parsed.
bool WireTypesMatch(std::string_view data, const google::protobuf::Descriptor* d) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  const bool strict = d->file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
  while (uint32_t tag = in.ReadTag()) {
    const int wire = static_cast<int>(WireFormatLite::GetTagWireType(tag));
    const FieldDescriptor* f = d->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
    if (f != nullptr && strict && wire != WireTypeOf(f) &&
        !(f->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      return false;
    }
    if (f != nullptr && f->type() == FieldDescriptor::TYPE_MESSAGE &&
        wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t len = 0;
      if (!in.ReadVarint32(&len)) return false;
      const int at = in.CurrentPosition();
      if (len > data.size() - static_cast<size_t>(at)) return false;
      if (!WireTypesMatch(data.substr(at, len), f->message_type())) return false;
      in.Skip(static_cast<int>(len));
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
  return in.CurrentPosition() == static_cast<int>(data.size());
}

void RouteLog(google::protobuf::LogLevel level, const char* filename, int line,
              const std::string& message);

// The route is set on the first decode at the latest: until then the
// runtime writes its lines to standard error, one per bad message.
void EnsureLogRoute() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&RouteLog); });
}

errors::Error Parse(std::string_view data, Message& msg) {
  EnsureLogRoute();
  if (data.size() > static_cast<size_t>(INT_MAX)) return Malformed(msg);
  const int size = static_cast<int>(data.size());
  google::protobuf::io::ArrayInputStream stream(data.data(), size);
  if (!msg.MergeFromBoundedZeroCopyStream(&stream, size)) return Malformed(msg);
  if (!WireTypesMatch(data, msg.GetDescriptor())) return Malformed(msg);
  return {};
}

void RouteLog(google::protobuf::LogLevel level, const char* filename, int line,
              const std::string& message) {
  // A text field with invalid UTF-8 fails the decode, and the decoder
  // returns ErrMalformed for it; the runtime's line on top would let a peer
  // write one log line per message it sends.
  if (message.find("contains invalid UTF-8 data when parsing") != std::string::npos) return;
  std::string source = fmt::format("{}:{}", filename ? filename : "", line);
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      log::Infow(message, "source", source);
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      log::Warnw(message, "source", source);
      break;
    default:
      log::Errorw(message, "source", source);
      break;
  }
}

}  // namespace

errors::Error CheckUTF8(const Message& msg) {
  return Check(msg);
}

errors::Result<std::string> Marshal(const Message& msg, bool deterministic) {
  if (auto err = Check(msg)) return {std::string(), err};
  size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return {std::string(),
            errors::Wrapf(ErrTooLarge, "proto: {}", msg.GetDescriptor()->full_name())};
  }
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(deterministic);
    msg.SerializeWithCachedSizes(&coded);
    if (coded.HadError()) {
      return {std::string(),
              errors::Wrapf(ErrTooLarge, "proto: {}", msg.GetDescriptor()->full_name())};
    }
  }
  return {std::move(out), errors::Error{}};
}

errors::Error Unmarshal(std::string_view data, Message& msg) {
  msg.Clear();
  return Parse(data, msg);
}

errors::Error UnmarshalMerge(std::string_view data, Message& msg) {
  return Parse(data, msg);
}

void InstallLogHandler() {
  EnsureLogRoute();
}

}  // namespace sharesrv::pbwire
