/*
 * Reads the JSON value of an event into its struct. Each event type has a table that pairs member
 * names with decoding functions, and the public decoders pass their table to one shared template,
 * so a new member needs a field and a table entry.
 */
#include "internal/event/values.h"

#include "pkg/json/bind.h"

namespace sharesrv::event {
namespace {

// A function point inside an event starts from the table's defaults.
errors::Error DecodeConf(const json::Value& v, FuncEvent& e) {
  // A null conf counts as an absent one: the optional stays empty and the handlers do nothing.
  if (v.IsNull()) return {};
  // Starting from NewFuncConf gives members the event omits their table defaults:
  // {"tag":"t1","platform":3} yields used 1. Decoding into a local leaves e.conf untouched on
  // failure.
  funcpoint::FuncConf conf = e.conf.value_or(funcpoint::NewFuncConf());
  if (auto err = funcpoint::Decode(v, conf)) return err;
  e.conf = std::move(conf);
  return {};
}

constexpr json::FieldSpec<FuncEvent> kFuncEventFields[] = {
    {"mch_id", &json::DecodeMember<&FuncEvent::mch_id>},
    {"conf", &DecodeConf},
};
constexpr json::FieldSpec<LimitEvent> kLimitEventFields[] = {
    {"mch_id", &json::DecodeMember<&LimitEvent::mch_id>},
    {"conf", &json::DecodeMember<&LimitEvent::conf>},
};
constexpr json::FieldSpec<ContentEvent> kContentEventFields[] = {
    {"mch_id", &json::DecodeMember<&ContentEvent::mch_id>},
    {"tag", &json::DecodeMember<&ContentEvent::tag>},
    {"all", &json::DecodeMember<&ContentEvent::all>},
};
constexpr json::FieldSpec<SpecialChannelEvent> kSpecialFields[] = {
    {"mch_id", &json::DecodeMember<&SpecialChannelEvent::mch_id>},
};

template <typename E, size_t N>
errors::Result<E> DecodeValue(std::string_view value, std::string_view name,
                              const json::FieldSpec<E> (&fields)[N]) {
  E out;
  auto [v, err] = json::Parse(value);
  if (err) return {E{}, err};
  if (auto derr = json::DecodeObject(v, name, std::span<const json::FieldSpec<E>>(fields), out)) {
    // A fresh E replaces the partly filled one, so no half-read event goes out with an error.
    return {E{}, derr};
  }
  return {std::move(out), errors::Error{}};
}

}  // namespace

errors::Result<FuncEvent> DecodeFuncEvent(std::string_view value) {
  return DecodeValue(value, "FuncEvent", kFuncEventFields);
}
errors::Result<LimitEvent> DecodeLimitEvent(std::string_view value) {
  return DecodeValue(value, "LimitEvent", kLimitEventFields);
}
errors::Result<ContentEvent> DecodeContentEvent(std::string_view value) {
  return DecodeValue(value, "ContentEvent", kContentEventFields);
}
errors::Result<SpecialChannelEvent> DecodeSpecialChannelEvent(std::string_view value) {
  return DecodeValue(value, "SpecialChannelEvent", kSpecialFields);
}

}  // namespace sharesrv::event
