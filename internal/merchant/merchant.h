#pragma once
// Merchant lookup for the signature check and the report operation: a
// synchronous call to the merchant service, riding over its failures with
// the last good record of each merchant.
//
//   merchant::Init(runtime);                 // start-up, after the configuration
//   auto [info, err] = merchant::GetMch("1001");
//   if (err) ... never seen and the service failed (wraps errs::RPC) ...
//
// The service name is the configuration's `mch_srv`, or "mchsrv" when empty;
// the client finds its instances through the process-wide registry at each
// call, so Init may run before the registry is installed. GetMch is called
// from many request threads at once; lookups of different merchants do not
// wait for each other beyond the call itself.

#include <chrono>
#include <string>
#include <string_view>

#include "api/pb/mch.pb.h"
#include "libs/errors/error.h"

namespace sharesrv::task {
class Runtime;
}

namespace sharesrv::merchant {

inline constexpr const char* defaultMchSrvName = "mchsrv";

// The merchant client's start-up: method names and the RPC client. With a
// runtime the client's connections run on its event loops (each loop its
// own), so a lookup from a task is written, answered and resumed on the
// task's thread; without one (tests on plain threads) the client runs a
// thread of its own.
void Init(task::Runtime* runtime = nullptr);

// "<service>.GetMchInfo" and its siblings (empty before Init).
const std::string& RPCGetMchInfo();
const std::string& RPCGetAppList();
const std::string& RPCGetChannelList();

// The bound of one lookup.
inline constexpr std::chrono::milliseconds kLookupTimeout{200};

// The merchant's record from the merchant service (ArgMch{name = mchID})
// within kLookupTimeout. On success the record is kept for the merchant, replacing
// the older one; on failure (warning "RPC ERROR: <method>") the kept record
// is returned without error, and a merchant never seen fails with an error
// wrapping errs::RPC.
errors::Result<pb::MchInfo> GetMch(std::string_view mchID);

// Forgets the client, the names and every kept record, and restores the
// lookup's bound (tests only).
void ResetForTest();
// Sets the lookup's bound (tests only): a test that needs the service's
// answer widens it, as a loaded sanitizer run may take longer than
// kLookupTimeout for the first call, which finds and dials the service.
void SetLookupTimeoutForTest(std::chrono::milliseconds bound);

}  // namespace sharesrv::merchant
