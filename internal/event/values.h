#pragma once
// What each change event carries in its value, read with the rule
// documents' JSON rules (pkg/json/bind.h).

#include <optional>
#include <string>
#include <string_view>

#include "internal/funcpoint/func_conf.h"
#include "internal/limit/limit.h"
#include "libs/errors/error.h"

namespace sharesrv::event {

struct FuncEvent {
  std::string mch_id;
  std::optional<funcpoint::FuncConf> conf;  // made like one read from the table (used 1)
};

struct LimitEvent {
  std::string mch_id;
  std::optional<limit::Limit> conf;
};

struct ContentEvent {
  std::string mch_id;
  std::string tag;
  bool all = false;
};

struct SpecialChannelEvent {
  std::string mch_id;
};

errors::Result<FuncEvent> DecodeFuncEvent(std::string_view value);
errors::Result<LimitEvent> DecodeLimitEvent(std::string_view value);
errors::Result<ContentEvent> DecodeContentEvent(std::string_view value);
errors::Result<SpecialChannelEvent> DecodeSpecialChannelEvent(std::string_view value);

}  // namespace sharesrv::event
