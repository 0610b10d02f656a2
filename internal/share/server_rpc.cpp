// The RPC face of Server: every operation under its method name. ShareData
// answers with its protobuf twin, since its HTTP record is no message.

#include "internal/share/server.h"
#include "morvex/server.h"

namespace sharesrv::share {

errors::Error RegisterRPC(morvex::Server& rpc, Server& srv) {
  return rpc.Register(&srv, {
                                morvex::Method("DeleteFuncAwards", &Server::DeleteFuncAwards),
                                morvex::Method("Fission", &Server::Fission),
                                morvex::Method("FuncAwards", &Server::FuncAwards),
                                morvex::Method("FuncAwardsInfo", &Server::FuncAwardsInfo),
                                morvex::Method("GetLimit", &Server::GetLimit),
                                morvex::Method("Report", &Server::Report),
                                morvex::Method("ShareAwards", &Server::ShareAwards),
                                morvex::Method("ShareData", &Server::ShareDataPB),
                                morvex::Method("UpdateFuncAwards", &Server::UpdateFuncAwards),
                            });
}

}  // namespace sharesrv::share
