#pragma once
// Settings and outcomes of prop-service actions.

#include <cstdint>
#include <map>
#include <string>

#include "libs/errors/error.h"

namespace plinto::prop {

// Prop id -> amount.
using PropMap = std::map<int32_t, int64_t>;

// Message ids.
inline constexpr uint16_t MsgIDOpProp = 4000;            // action with hall id and session
inline constexpr uint16_t MsgIDOpPropWithoutKey = 4001;  // action
inline constexpr uint16_t MsgIDOpPropReply = 4002;       // reply to either
inline constexpr uint16_t MsgIDKeepAlive = 65535;        // keep-alive and its echo

inline constexpr size_t MaxOpDataCount = 10;  // prop entries one request carries
inline constexpr size_t ExtMaxCount = 3;
inline constexpr size_t ExtMaxLength = 63;
inline constexpr int DefaultMaxConcurrentRequests = 2048;
inline constexpr int DefaultRequestTimeout = 7;      // seconds
inline constexpr int DefaultRetryConnInterval = 5;   // seconds
inline constexpr int DefaultHeartbeatInterval = 10;  // seconds
inline constexpr int DefaultTcpBufSize = 8 << 20;
inline constexpr int DialTimeoutSeconds = 5;
// Idle periods after a keep-alive without its echo before the connection
// counts as lost (a peer gone without closing).
inline constexpr int MaxKeepAliveMisses = 2;

// Client settings (YAML/JSON keys in comments). Zero or less means the
// default; NewClient writes the defaults of the first four back.
struct Config {
  std::string Addr;               // addr: host:port
  int MaxConcurrentRequests = 0;  // max_concurrent_requests: send-queue capacity. Default: 2048
  int Heartbeat = 0;          // heartbeat: seconds of read silence before a keep-alive. Default: 10
  int RequestTimeout = 0;     // request_timeout: seconds a request waits for its reply. Default: 7
  int RetryConnInterval = 0;  // retry_conn_interval: seconds between reconnections. Default: 5
  int TcpReadBufSize = 0;     // tcp_read_buf_size: socket receive buffer. Default: 8 MiB
  int TcpWriteBufSize = 0;    // tcp_write_buf_size: socket send buffer. Default: 8 MiB
};

// Reply codes.
inline constexpr int8_t OpDataCodeOK = 0;
inline constexpr int8_t OpDataCodeTryAgain = 1;
inline constexpr int8_t OpDataCodeUnlogin = 2;
inline constexpr int8_t OpDataCodeErrorSession = 3;
inline constexpr int8_t OpDataCodeOutData = 4;
inline constexpr int8_t OpDataCodeLockedByRoom = 5;
inline constexpr int8_t OpDataCodeParamInvalid = 6;
inline constexpr int8_t OpDataCodeSave2DB = 7;
inline constexpr int8_t OpDataCodeTimeout = 8;

inline constexpr errors::Node kClosed{"client has closed"};
inline constexpr errors::Node kTimeout{"request timeout"};
inline constinit const errors::Error ErrClosed{&kClosed};
inline constinit const errors::Error ErrTimeout{&kTimeout};

// The outcome of one action: the reply's code, or -1 for a local failure.
struct Result {
  int8_t Code = 0;
  errors::Error Err;
  PropMap Data;
  // The request never left this process (no connection when called, refused
  // locally, or not queued), so the prop service cannot have applied it.
  bool Unsent = false;

  // Codes 0 and 7 without error.
  bool IsOK() const { return (Code == OpDataCodeOK || Code == OpDataCodeSave2DB) && !Err; }
};

// Code -1, ErrClosed, no data; unsent.
const Result& ClosedResult();
// The same for a request the connection's loss overtook: it may have
// reached the prop service.
const Result& LostResult();

// The error a reply code stands for (none for 0, 7 and unknown codes).
errors::Error CodeError(int8_t code);

}  // namespace plinto::prop
