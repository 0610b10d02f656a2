#pragma once
// Puts a platform message (plinto/protocol) on the RPC wire with its own
// codec: the body codec encodes a SelfCoded record through Marshal and
// decodes a reply by Reset and Unmarshal, which is exactly what the platform
// messages offer.
//
//   plinto::RPCBody<protocol::ArgSLS> arg;
//   arg.msg.Table = "share";
//   client.Go(ctx, "zarn.InsertSLS", arg,
//   std::make_shared<plinto::RPCBody<protocol::ReplyCommon>>());
//
// On a server the same type is the argument or reply of a method:
//   errors::Error InsertSLS(const morvex::Context&, const RPCBody<ArgSLS>& arg,
//   RPCBody<ReplyCommon>* reply);
//
// A plain value: one thread at a time may change it.

#include <string>
#include <string_view>

#include "libs/errors/error.h"
#include "morvex/codec/proto/body.h"
#include "plinto/protocol/rpcdata.h"

namespace plinto {

template <class M>
class RPCBody final : public morvex::SelfCoded {
 public:
  RPCBody() = default;
  explicit RPCBody(M m) : msg(std::move(m)) {}

  errors::Result<std::string> Marshal() const override { return msg.Marshal(); }
  errors::Error Unmarshal(std::string_view data) override { return msg.Unmarshal(data); }
  void Reset() override { msg.Reset(); }

  M msg;
};

}  // namespace plinto
