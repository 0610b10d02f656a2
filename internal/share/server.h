#pragma once
// The service object: its methods are the service's RPC operations, and the
// HTTP handlers call the same methods directly with a background context.
// One value is made at start-up and registered with the RPC server.
//
//   share::Server srv;
//   awpb::ResponseAwards reply;
//   srv.ShareAwards(morvex::Background(), arg, &reply);
//
// Threads: every method may run on many request threads at once; the
// record holds no state of its own.

#include "api/pb/awards/awards.pb.h"
#include "libs/errors/error.h"
#include "morvex/context.h"

namespace sharesrv::share {

class Server {
 public:
  // Award operations. ShareAwards and FuncAwardsInfo never fail; the
  // award-table operations return the database error.
  errors::Error ShareAwards(const morvex::Context& ctx, const awpb::ArgAward& arg, awpb::ResponseAwards* reply);
  errors::Error FuncAwards(const morvex::Context& ctx, const awpb::FuncAward& arg, awpb::ResponseAwards* reply);
  errors::Error UpdateFuncAwards(const morvex::Context& ctx, const awpb::FuncAward& arg,
                                 awpb::ResponseAwards* reply);
  errors::Error DeleteFuncAwards(const morvex::Context& ctx, const awpb::ReqFuncAward& arg,
                                 awpb::ResponseAwards* reply);
  errors::Error FuncAwardsInfo(const morvex::Context& ctx, const awpb::ReqFuncAward& arg,
                               awpb::RespFuncAwardInfo* reply);
};

}  // namespace sharesrv::share
