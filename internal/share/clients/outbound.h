#pragma once
// Reports to the platform without letting it slow or fail a request:
// statistics rows (platform service "zarn" and the Kafka topic), promotion
// data, and friend relations (relation service, or zarn when that fails).
//
//   share::insertSLS("share", row);
//   share::updatePromotionData(open_id, data);
//   share::addUserRelation(user, friend_id, "fission");
//
// The RPC sends use Go with a fresh 200 ms context and a fresh reply
// record: they never wait for the reply, nor for a hung peer: only a failure
// to start the call (no instance, connection refused, the connection's send
// queue full or its dial still running, client closed) is seen and logged,
// and the row or relation is dropped (a relation then tries the other
// backend).
// Only the Kafka send waits, for the broker's acknowledgement, bounded by the
// producer's message time-out. Called from many request threads at once.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace sharesrv::share {

// The backend the next friend relation tries first.
enum class RelationSDK : int32_t {
  Quelt = 0,  // the relation service (64-bit ids)
  ZARN = 1,   // the platform service (32-bit ids)
};

// One value for the whole process, starting at Quelt; a relation call that
// fails to start switches it to the other backend.
extern std::atomic<RelationSDK> relationType;

// Sends the row as ArgSLS{table, row} to "zarn.InsertSLS", then, whatever
// that gave, writes the row alone as a JSON object (no table name) without
// a key to the statistics topic when a producer exists.
void insertSLS(std::string_view table, std::map<std::string, std::string> row);

// Sends the data for the user whose id is the open id read as a decimal
// number (0 when it is not one) to "zarn.UpdatePromotionData". The platform
// holds user ids in 32 bits: a number outside 0..4294967295 would name
// another user, so such data is not sent (warning).
void updatePromotionData(std::string_view openID, const std::map<std::string, std::string>& data);

// Records that `friendID` joined through `user`'s share: at most two
// attempts, the first through relationType's backend, the second through
// the other one after a failed start. The platform service holds ids in 32
// bits; a relation with a larger id never goes there (error entry) and is
// sent to the relation service alone, leaving relationType as it is.
void addUserRelation(uint64_t user, uint64_t friendID, std::string_view event);

// The JSON object of a statistics row, as written to Kafka: keys in no
// fixed order, no HTML escaping.
std::string RowJSON(const std::map<std::string, std::string>& row);

}  // namespace sharesrv::share
