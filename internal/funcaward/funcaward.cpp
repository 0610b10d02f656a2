/*
 * Reads and writes the rows of `func_award` and answers award lookups from an in-memory map.
 * InitAwards reads the whole table through ReadAllFuncAwards, decodes each row's JSON and puts a
 * new map into the slot behind Current(), and GetFuncMap only loads that slot. The insert, update
 * and delete functions touch the table alone, so a change reaches lookups at the next InitAwards.
 * Errors go back to the caller, except that GetAllFuncAwards drops them and InitAwards logs them.
 */
#include "internal/funcaward/funcaward.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/sync/shared_slot.h"

namespace sharesrv::funcaward {
namespace {

using AwardMap = std::unordered_map<std::string, std::shared_ptr<const AwardInfo>>;

// The map lookups read; replaced whole by each rebuild.
sync::SharedSlot<const AwardMap>& Current() {
  // Starts with an empty map instead of null, so a lookup before the first rebuild finds no award
  // and has a map to dereference.
  static sync::SharedSlot<const AwardMap> current{std::make_shared<const AwardMap>()};
  return current;
}

// Rebuilds run one at a time.
std::mutex& RebuildMu() {
  static std::mutex mu;
  return mu;
}

// The column order must match the Scan in ReadAllFuncAwards.
constexpr std::string_view kSelectAll =
    "select func,mch_id,awards,limit_num,awards_type,remark from func_award ";
constexpr std::string_view kInsert =
    "INSERT INTO func_award (`func`, `mch_id`, `awards`, `limit_num`, `awards_type`, `remark`) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// The first six placeholders are the new values, the last two pick the row. UpdateFuncAwards binds
// Func and MchID to both, so an update never moves a row to another key.
constexpr std::string_view kUpdate =
    "UPDATE func_award set func = ?,mch_id=?,awards=?,limit_num=?,awards_type=?,remark=?,"
    "utime=now() where func=? and mch_id=? ";
constexpr std::string_view kFind = "SELECT 1 FROM func_award WHERE func=? AND mch_id=? LIMIT 1";
constexpr std::string_view kDelete = "delete from func_award where func=? and mch_id=?";

// Nested maps are written by recursion: {2: {15: 50}} becomes map[2:map[15:50]]. std::map iterates
// in key order, so equal records give equal text.
template <typename K, typename V>
void AppendMap(std::string& out, const std::map<K, V>& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    // Chosen at compile time: with a plain `if`, the recursive call would have to compile for an
    // integer value too.
    if constexpr (std::is_integral_v<V>) {
      out += fmt::format("{}:{}", k, v);
    } else {
      out += fmt::format("{}:", k);
      AppendMap(out, v);
    }
  }
  out += ']';
}

}  // namespace

std::string AwardInfo::String() const {
  std::string out = "{Awards:";
  AppendMap(out, Awards);
  out += " AwardsByNum:";
  AppendMap(out, AwardsByNum);
  // In the format string the first two braces after DayLimit are the placeholder and the next two
  // print one closing brace.
  out += fmt::format(" LimitNum:{} AwardsType:{} Remark:{} DayLimit:{}}}", LimitNum, AwardsType,
                     Remark, DayLimit);
  return out;
}

errors::Result<std::vector<FuncAward>> ReadAllFuncAwards() {
  auto [rows, err] = db::Engine()->Query(kSelectAll);
  if (err) return {{}, err};
  std::vector<FuncAward> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    FuncAward a;
    if (auto serr = row.Scan(a.Func, a.MchID, a.Awards, a.LimitNum, a.AwardsType, a.Remark)) {
      // One unreadable row spoils the read: the rows before it are dropped.
      return {{}, serr};
    }
    out.push_back(std::move(a));
  }
  return {std::move(out), errors::Error{}};
}

std::vector<FuncAward> GetAllFuncAwards() {
  return ReadAllFuncAwards().first;
}

errors::Result<int64_t> InsertFuncAwards(const FuncAward& a) {
  auto [res, err] =
      db::Engine()->Exec(kInsert, a.Func, a.MchID, a.Awards, a.LimitNum, a.AwardsType, a.Remark);
  if (err) return {0, err};
  return {res.last_insert_id, {}};
}

errors::Error UpdateFuncAwards(const FuncAward& a) {
  auto [res, err] = db::Engine()->Exec(kUpdate, a.Func, a.MchID, a.Awards, a.LimitNum, a.AwardsType,
                                       a.Remark, a.Func, a.MchID);
  if (err) return err;
  if (res.rows_affected > 0) return {};
  // The server counts changed rows: a row rewritten with its own values
  // (within the same second of utime) affects none, yet needs no insert.
  // Whether it was found is asked, not read from the statement's info, a
  // text in the server's language.
  auto [found, ferr] = db::Engine()->QueryRow(kFind, a.Func, a.MchID);
  if (!ferr) return {};
  // A failed lookup does not tell whether the row exists, so it must not lead to an insert.
  if (!errors::Is(ferr, db::ErrNoRows)) return ferr;
  return InsertFuncAwards(a).second;
}

// Deleting a key without rows is no error, as the affected count is not looked at.
errors::Error DeleteFuncAwards(std::string_view func, std::string_view mch_id) {
  return db::Engine()->Exec(kDelete, func, mch_id).second;
}

void InitAwards() {
  std::lock_guard rebuild(RebuildMu());
  auto [rows, err] = ReadAllFuncAwards();
  if (err) {
    log::Errorw("read func_award failed, award map kept", "err", err);
    return;
  }
  auto next = std::make_shared<AwardMap>();
  for (const auto& row : rows) {
    auto d = DecodeAwards(row.Awards, row.AwardsType);
    // A decode error does not drop the row: whatever was decoded is still stored under its key.
    if (d.err && row.AwardsType != 1) log::Errorf("{} param:{}", d.err.Text(), row.Awards);
    auto info = std::make_shared<AwardInfo>();
    info->LimitNum = row.LimitNum;
    info->AwardsType = row.AwardsType;
    info->Remark = row.Remark;
    info->DayLimit = row.DayLimit;
    if (row.AwardsType == 1) {
      info->AwardsByNum = std::move(d.by_num);
    } else {
      info->Awards = std::move(d.awards);
    }
    (*next)[row.Func + "_" + row.MchID] = std::move(info);  // the last row of a key wins
  }
  // Has to run before the store, which moves `next` away.
  for (const auto& [key, info] : *next) log::Infof("funcMapInit:{},value:{}", key, info->String());
  Current().store(std::move(next));
  log::Info("funcMap init complete");
}

std::shared_ptr<const AwardInfo> GetFuncMap(std::string_view key) {
  // The loaded pointer keeps this map alive during the search even if a rebuild replaces the slot
  // meanwhile, and the returned pointer keeps the record alive after that.
  auto map = Current().load();
  auto it = map->find(std::string(key));
  return it == map->end() ? nullptr : it->second;
}

}  // namespace sharesrv::funcaward
