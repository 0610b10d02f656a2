// The RPC face of Server: every operation under its method name. ShareData
// answers with its protobuf twin, since its HTTP record is no message.

#include "internal/share/server.h"
#include "morvex/server.h"

namespace sharesrv::share {

errors::Error RegisterRPC(morvex::Server& rpc, Server& srv) {
  return rpc.Register(&srv, {
                                morvex::Method("Fission", &Server::Fission),
                                morvex::Method("GetLimit", &Server::GetLimit),
                                morvex::Method("Report", &Server::Report),
                                morvex::Method("ShareData", &Server::ShareDataPB),
                            });
}

}  // namespace sharesrv::share
