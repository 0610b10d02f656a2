/*
 * Sends statistics rows, promotion data and friend relations to other services on a best-effort
 * basis. The RPC sends go through Start, which takes the client from Clients() and reports just
 * whether the call could be started; failures are logged and not returned to the caller. insertSLS
 * also writes the row to Kafka and waits for that send. addUserRelation picks its backend from the
 * shared relationType and flips it after a failed start, so one request's failure steers the next
 * ones. Ids are checked against 32 bits before they are narrowed for the platform service.
 */
#include "internal/share/clients/outbound.h"

#include <chrono>
#include <limits>
#include <memory>

#include "api/pb/api.pb.h"
#include "internal/share/clients/clients.h"
#include "libs/utils/strconv.h"
#include "morvex/client.h"
#include "pkg/json/quote.h"
#include "pkg/kafka/kafka.h"
#include "pkg/log/log.h"
#include "plinto/protocol/rpcdata.h"
#include "plinto/rpcbody/rpc_body.h"

namespace sharesrv::share {

std::atomic<RelationSDK> relationType{RelationSDK::Quelt};

namespace {

using namespace std::chrono_literals;
namespace protocol = plinto::protocol;
using PlatformReply = plinto::RPCBody<protocol::ReplyCommon>;

constexpr uint64_t kMaxPlatformID = std::numeric_limits<uint32_t>::max();

inline constexpr errors::Node kNotStarted{"share: the outbound RPC client is not made yet"};
inline constinit const errors::Error ErrNotStarted{&kNotStarted};

// The context of one send: released when the caller returns; Go does not
// apply its deadline.
morvex::Context SendContext() {
  return morvex::WithTimeout(morvex::Background(), 200ms);
}

template <typename Arg, typename Reply>
errors::Error Start(const morvex::Context& ctx, std::string_view method, const Arg& arg,
                    std::shared_ptr<Reply> reply) {
  const auto& client = Clients().morvexClient;
  // Without InitClients there is no RPC client; the send then fails like any other start and is
  // logged by the caller.
  if (!client) return ErrNotStarted;
  return client->Go(ctx, method, arg, std::move(reply)).second;
}

// An optional sign and at least one digit, nothing else.
bool DecimalText(std::string_view s) {
  // At most one sign is dropped: "+5" passes, while "-", "" and "--5" do not.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ViaQuelt(uint64_t user, uint64_t friendID) {
  const auto& c = Clients();
  pb::UserFriend arg;
  arg.set_uid(user);
  arg.add_friend_ids(friendID);
  // This backend gets a fixed event number; the event text given to addUserRelation travels to
  // zarn only.
  arg.set_event(9);
  auto ctx = morvex::SetMeta(SendContext(), "appid", c.appID);
  if (auto err = Start(ctx, c.RPCAddFriend, arg, std::make_shared<pb::ReplyCommon>())) {
    log::Errorw("call " + c.RPCAddFriend + " failed", "error", err);
    return false;
  }
  return true;
}

bool ViaZarn(uint64_t user, uint64_t friendID, std::string_view event) {
  plinto::RPCBody<protocol::ArgAddUserRelation> arg;
  // The casts keep the low 32 bits, so 4294967301 would turn into 5. addUserRelation must have
  // ruled out such ids before this runs.
  arg.msg.UserID = static_cast<uint32_t>(user);
  arg.msg.FriendID = static_cast<uint32_t>(friendID);
  arg.msg.Event = std::string(event);
  if (auto err =
          Start(SendContext(), "zarn.AddUserRelation", arg, std::make_shared<PlatformReply>())) {
    log::Errorw("call zarn.AddUserRelation failed", "error", err);
    return false;
  }
  return true;
}

RelationSDK Other(RelationSDK via) {
  return via == RelationSDK::Quelt ? RelationSDK::ZARN : RelationSDK::Quelt;
}

}  // namespace

std::string RowJSON(const std::map<std::string, std::string>& row) {
  // Two braces plus, for each pair, four quotes, a colon and a comma: {"a":""} reserves 2+1+0+6 =
  // 9 for 8 bytes. Escapes may need more, and the string then grows by itself.
  size_t n = 2;
  for (const auto& [k, v] : row) n += k.size() + v.size() + 6;  // quotes, ':' and ','
  std::string out;
  out.reserve(n);
  out += '{';
  for (const auto& [k, v] : row) {
    // A size above 1 means that a pair already follows the opening brace, so no comma comes before
    // the first one.
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, k);
    out += ':';
    json::AppendQuoted(out, v);
  }
  out += '}';
  return out;
}

void insertSLS(std::string_view table, std::map<std::string, std::string> row) {
  plinto::RPCBody<protocol::ArgSLS> arg;
  arg.msg.Table = std::string(table);
  arg.msg.Data = std::move(row);
  if (auto err = Start(SendContext(), "zarn.InsertSLS", arg, std::make_shared<PlatformReply>())) {
    log::Errorw("call zarn.InsertSLS failed", "error", err);
  }
  const auto& c = Clients();
  if (!c.producer) return;
  // The row was moved into arg above, so it has to be read from there; the parameter no longer
  // holds it.
  std::string value = RowJSON(arg.msg.Data);
  if (auto [where, err] = c.producer->Send(c.topic, std::nullopt, value); err) {
    log::Warnw("write kafka message failed", "topic", c.topic, "value", value, "error", err);
  }
}

void updatePromotionData(std::string_view openID, const std::map<std::string, std::string>& data) {
  // Text that is no number gives 0 and is sent as user 0. To tell overflow from a real zero, the
  // text is read again with default 1: "0" gives 0 both times, a 23-digit number gives 0 and then
  // 1.
  long id = libs::utils::Atoi(openID, 0);
  // A number too large for a long reads as 0 too; it is no user 0.
  bool overflow = id == 0 && DecimalText(openID) && libs::utils::Atoi(openID, 1) == 1;
  // The sign is tested first, because a negative id cast to unsigned would become a huge number.
  if (overflow || id < 0 || static_cast<unsigned long>(id) > kMaxPlatformID) {
    log::Warnw("promotion data not sent: user id beyond 32 bits", "open_id", openID);
    return;
  }
  plinto::RPCBody<protocol::ArgPromotionUpdateData> arg;
  arg.msg.UserID = static_cast<uint32_t>(id);
  arg.msg.Data = data;
  auto reply = std::make_shared<PlatformReply>();
  if (auto err = Start(SendContext(), "zarn.UpdatePromotionData", arg, reply)) {
    // The reply is never awaited: its fields are still empty here.
    log::Errorw("上报统计失败", "error", err, "reply code", reply->msg.Status, "replay msg",
                reply->msg.Msg);
  }
}

void addUserRelation(uint64_t user, uint64_t friendID, std::string_view event) {
  if (user > kMaxPlatformID || friendID > kMaxPlatformID) {
    // zarn would cut the ids and link other users: the relation service
    // alone takes it, and the backend choice stays as it is for the others.
    // The zarn attempt that is skipped (first, or second after a failure) is
    // logged once.
    auto skipped = [&] {
      log::Errorw("zarn.AddUserRelation skipped: user id beyond 32 bits", "user", user, "friend",
                  friendID);
    };
    // Read once, so that a switch by another thread during the send cannot make the entry appear
    // twice or not at all.
    bool zarn_first = relationType.load() == RelationSDK::ZARN;
    if (zarn_first) skipped();
    if (!ViaQuelt(user, friendID) && !zarn_first) skipped();
    return;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    RelationSDK via = relationType.load();
    bool started =
        via == RelationSDK::Quelt ? ViaQuelt(user, friendID) : ViaZarn(user, friendID, event);
    if (started) return;
    // With no other thread switching meanwhile, two failures flip the value twice, for example
    // Quelt, ZARN, Quelt, and it ends where it began.
    relationType.store(Other(via));
  }
}

}  // namespace sharesrv::share
