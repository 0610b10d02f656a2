#include "pkg/pbwire/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <vector>

#include "pkg/json/quote.h"
#include "pkg/log/log.h"

namespace sharesrv::pbwire {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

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

// The runtime keeps a known field that arrived with the wrong wire type as an
// unknown field; in a proto3 message that is a malformed encoding.
errors::Error CheckWireTypes(const Message& msg) {
  const Reflection* r = msg.GetReflection();
  const auto* d = msg.GetDescriptor();
  if (d->file()->syntax() == FileDescriptor::SYNTAX_PROTO3) {
    const auto& unknown = r->GetUnknownFields(msg);
    for (int i = 0; i < unknown.field_count(); ++i) {
      if (d->FindFieldByNumber(unknown.field(i).number()) != nullptr) return Malformed(msg);
    }
  }
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) {
        if (auto err = CheckWireTypes(r->GetRepeatedMessage(msg, f, i))) return err;
      }
    } else if (auto err = CheckWireTypes(r->GetMessage(msg, f))) {
      return err;
    }
  }
  return {};
}

errors::Error Parse(std::string_view data, Message& msg) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return Malformed(msg);
  const int size = static_cast<int>(data.size());
  google::protobuf::io::ArrayInputStream stream(data.data(), size);
  if (!msg.MergeFromBoundedZeroCopyStream(&stream, size)) return Malformed(msg);
  if (auto err = CheckWireTypes(msg)) return err;
  return Check(msg);
}

void RouteLog(google::protobuf::LogLevel level, const char* filename, int line,
              const std::string& message) {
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
  return {std::move(out), {}};
}

errors::Error Unmarshal(std::string_view data, Message& msg) {
  msg.Clear();
  return Parse(data, msg);
}

errors::Error UnmarshalMerge(std::string_view data, Message& msg) {
  return Parse(data, msg);
}

void InstallLogHandler() {
  google::protobuf::SetLogHandler(&RouteLog);
}

}  // namespace sharesrv::pbwire
