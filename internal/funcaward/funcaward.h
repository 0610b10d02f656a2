#pragma once
// The merchants' function awards: the rows of `func_award` (one per function
// tag and merchant) and the in-memory award map built from the whole table,
// which the award dispatch consults on every awarded report.
//
//   funcaward::InitAwards();                                  // at start, after events
//   auto award = funcaward::GetFuncMap("share_ok_1001");      // tag "_" merchant
//   if (award && award->AwardsType == 1) ... award->AwardsByNum ...
//
// Threads: every function may run on any thread. Lookups never wait on
// MySQL: a rebuild reads the table and builds a new map outside any lock a
// lookup takes, then swaps it in whole; rebuilds run one at a time, so an
// older read never replaces a newer one. Records handed out never change.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/error.h"

namespace sharesrv::funcaward {

// A row of `func_award`. The JSON keys of the record equal the column names.
struct FuncAward {
  int64_t ID = 0;          // id
  std::string Func;        // func: the function tag
  std::string MchID;       // mch_id
  std::string Awards;      // awards: the award JSON
  int64_t LimitNum = 0;    // limit_num
  int64_t AwardsType = 0;  // awards_type: 1 by use count, else fixed
  std::string Remark;      // remark
  int64_t DayLimit = 0;    // day_limit

  friend bool operator==(const FuncAward&, const FuncAward&) = default;
};

// The award of one tag and merchant.
struct AwardInfo {
  std::map<int32_t, int64_t> Awards;  // prop id -> count; awards_type other than 1
  std::map<int64_t, std::map<int32_t, int64_t>> AwardsByNum;  // use count -> props; awards_type 1
  int64_t LimitNum = 0;
  int64_t AwardsType = 0;
  std::string Remark;
  int64_t DayLimit = 0;  // always 0: the table read does not select it

  // The record with its field names, as the rebuild logs it.
  std::string String() const;
};

// Every row; empty when the read fails.
std::vector<FuncAward> GetAllFuncAwards();
// The same, with the failure: what a rebuild uses to keep the current map.
errors::Result<std::vector<FuncAward>> ReadAllFuncAwards();

// Inserts the record; the new row id (0 when the server gives none).
errors::Result<int64_t> InsertFuncAwards(const FuncAward& award);

// Updates the row of (Func, MchID). When the statement finds no row the
// record is inserted and the insert's error returned; a row rewritten with
// its own values is found and nothing is inserted.
errors::Error UpdateFuncAwards(const FuncAward& award);

errors::Error DeleteFuncAwards(std::string_view func, std::string_view mch_id);

// Rebuilds the award map from the table. When the read fails the current map
// stays and the failure is logged.
void InitAwards();

// The award of a key (func + "_" + mch_id), or null.
std::shared_ptr<const AwardInfo> GetFuncMap(std::string_view key);

// Decodes an `awards` text into the award of its type. A malformed text
// yields what could be read; `err` tells what was not.
struct Decoded {
  std::map<int32_t, int64_t> awards;
  std::map<int64_t, std::map<int32_t, int64_t>> by_num;
  errors::Error err;
};
Decoded DecodeAwards(std::string_view text, int64_t awards_type);

}  // namespace sharesrv::funcaward
