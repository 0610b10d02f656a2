/*
 * Builds the body of an action request and reads the reply to it. Both directions rely on
 * fixed-width fields, so each value sits at a known offset, and the request id written by
 * AppendActionBody is what ParseReply hands back for matching a reply to its request.
 */
#include "plinto/prop/request.h"

#include <algorithm>
#include <array>
#include <utility>

#include "plinto/prop/frame.h"
#include "plinto/protocol/reader.h"
#include "plinto/protocol/uuid.h"

namespace plinto::prop {
namespace {

constexpr size_t kTextField = 64;

// Cuts text longer than width and zero-fills shorter text, so exactly width bytes are added either
// way.
void AppendField(std::string& out, std::string_view text, size_t width) {
  size_t n = std::min(text.size(), width);
  out.append(text.data(), n);
  out.append(width - n, '\0');
}

}  // namespace

void AppendActionBody(std::string& out, const ActionRequest& req) {
  size_t n = req.data ? req.data->size() : 0;
  detail::PutLE(out, req.user_id, 4);
  detail::PutLE(out, n, 4);
  for (size_t i = 0; i < ExtMaxCount; ++i) {
    std::string_view e;
    // A missing or overlong ext becomes an empty field rather than a cut one; 63 characters still
    // leave a closing zero.
    if (req.ext && i < req.ext->size() && (*req.ext)[i].size() <= ExtMaxLength) e = (*req.ext)[i];
    AppendField(out, e, kTextField);
  }
  AppendField(out, req.op_type, kTextField);
  out.append(kTextField, '\0');
  AppendField(out, req.request_id.substr(0, 32), 36);
  out += static_cast<char>(req.options & 1);
  if (req.hall_id) {
    detail::PutLE(out, *req.hall_id, 4);
    auto s = protocol::StringToUUID(req.session);
    out.append(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
  }
  if (n == 0) return;
  std::array<std::pair<int32_t, int64_t>, MaxOpDataCount> items;
  size_t k = 0;
  for (const auto& [id, v] : *req.data) {
    if (k == items.size()) break;
    items[k++] = {id, v};
  }
  // The map yields ids in ascending order and the sort is stable, so equal values stay in id
  // order: {1:5, 2:5, 3:0} goes out as 3, 1, 2.
  std::stable_sort(items.begin(), items.begin() + k,
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (size_t i = 0; i < k; ++i) {
    detail::PutLE(out, static_cast<uint32_t>(items[i].first), 4);
    detail::PutLE(out, static_cast<uint64_t>(items[i].second), 8);
  }
}

errors::Result<Reply> ParseReply(std::string_view body) {
  protocol::Reader r(body);
  r.ReadUint32();
  uint32_t count = r.ReadUint32();
  std::string_view id = r.ReadBytes(36);
  // The id field may come back short; 32 characters are enough to name the request.
  if (r.last_err || id.size() < 32) {
    return {{}, errors::Errorf("reply of {} bytes too short for its request id", body.size())};
  }
  Reply reply;
  reply.request_id.assign(id.substr(0, 32));
  // Still returned as a reply so its request can be found. result keeps code 0 without an error
  // here, which IsOK accepts, so test malformed before result.
  if (id.size() < 36 || r.Remaining() < 1) {
    reply.malformed =
        errors::Errorf("malformed reply: {} bytes end before the result code", body.size());
    return {std::move(reply), errors::Error{}};
  }
  int8_t code = r.ReadInt8();
  reply.result.Code = code;
  reply.result.Err = CodeError(code);
  // Stop at the end of the body whatever the count says.
  for (uint32_t i = 0; i < count && r.Remaining() >= 20; ++i) {
    int32_t pid = r.ReadInt32();
    r.ReadBytes(8);
    int64_t v = r.ReadInt64();
    // A repeated id keeps its last value.
    if (pid != 0) reply.result.Data[pid] = v;
  }
  return {std::move(reply), errors::Error{}};
}

}  // namespace plinto::prop
