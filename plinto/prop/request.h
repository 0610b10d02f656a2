#pragma once
// The bodies of action requests (ids 4000 and 4001) and their replies
// (4002), little-endian:
//
//   request: user id u32 | entry count u32 | ext 1..3 (64 each) | op type (64)
//            | 64 zeros | request id (32 hex + 4 zeros) | options & 1
//            | [hall id u32 | session (16)] | entries: id i32, value i64
//   reply:   4 unread | entry count u32 | request id (36) | code i8
//            | entries: id i32, 8 unread, value i64
//
// Pure functions; safe on any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"
#include "plinto/prop/result.h"

namespace plinto::prop {

struct ActionRequest {
  std::string_view op_type;
  uint32_t user_id = 0;
  const std::map<int32_t, int64_t>* data = nullptr;  // at most MaxOpDataCount entries
  uint8_t options = 0;
  const std::vector<std::string>* ext = nullptr;
  std::string_view request_id;  // 32 characters
  // Set for a session request (id 4000).
  std::optional<uint32_t> hall_id;
  std::string_view session;
};

// Appends the request body to `out`. Entries go in ascending order of
// value when there are several.
void AppendActionBody(std::string& out, const ActionRequest& req);

// A parsed reply: the request id and, when the body holds its code, the
// result. A body that ends inside its code gives `malformed` instead.
struct Reply {
  std::string request_id;
  Result result;
  errors::Error malformed;
};

// Fails for a body too short to hold the request id. Entries beyond the
// end of the body, and entries of prop id 0, are left out.
errors::Result<Reply> ParseReply(std::string_view body);

}  // namespace plinto::prop
