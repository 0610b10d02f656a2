#include "internal/players/player.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "libs/utils/rand.h"
#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/task/task.h"
#include "pkg/time/clock.h"

namespace sharesrv::players {
namespace {

// Characters of UTF-8 text, as the server counts a column's length.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// At most `max` characters, and at most 4 bytes for each.
bool Fits(std::string_view s, size_t max) {
  return s.size() <= 4 * max && Chars(s) <= max;
}

// The pause before rerun `n` (0 for the first): [p, 2p), p doubling from
// kSaveRetryPauseMin up to kSaveRetryPauseMax.
std::chrono::microseconds RetryPause(int n) {
  std::chrono::microseconds p = kSaveRetryPauseMin;
  for (int i = 0; i < n && p < kSaveRetryPauseMax; ++i) p *= 2;
  if (p > kSaveRetryPauseMax) p = kSaveRetryPauseMax;
  return p + std::chrono::microseconds(libs::utils::Int63n(p.count()));
}

// kReadTimeout, or what a test set.
std::atomic<int64_t> readTimeoutMs{kReadTimeout.count()};

}  // namespace

std::chrono::milliseconds ReadTimeout() {
  return std::chrono::milliseconds(readTimeoutMs.load(std::memory_order_relaxed));
}

void SetReadTimeoutForTest(std::chrono::milliseconds bound) {
  readTimeoutMs.store(bound.count() > 0 ? bound.count() : kReadTimeout.count(),
                      std::memory_order_relaxed);
}

errors::Error CheckKeys(std::string_view mch_id, std::string_view open_id) {
  if (open_id.empty()) return errOpenIDEmpty;
  if (!Fits(open_id, kMaxOpenIDChars)) return errOpenIDTooLong;
  if (!Fits(mch_id, kMaxMchIDChars)) return errMchIDTooLong;
  return {};
}

errors::Error Player::GetPlayerData(db::Deadline deadline) {
  if (auto err = CheckKeys(MchID, OpenID)) return err;
  read_failed_ = false;
  stored_.reset();
  auto [row, err] = db::Engine()->QueryRow(
      deadline,
      "SELECT `id`, `data`, `update` FROM players WHERE `mch_id`=? AND `openid`=? LIMIT 1", MchID,
      OpenID);
  if (err) {
    // Without the stored counters this record must never replace them; a
    // missing row is different: there is nothing to replace.
    read_failed_ = ReadFailed(err);
    return err;
  }
  int64_t id = 0;
  std::string data, update;
  if (auto scan_err = row.Scan(id, data, update)) {
    read_failed_ = true;
    return scan_err;
  }
  ID = id;
  UpdateTime = std::move(update);
  auto decode_err = Data.UnmarshalJSON(data);
  // Kept as read, never re-encoded: the save compares these very bytes.
  stored_ = std::move(data);
  if (decode_err) {
    read_failed_ = true;
    // The stored counters are lost to the service until someone mends the
    // row; say so every time, not only to the caller.
    log::Errorw("player data does not decode, the record will not be saved", "mch_id", MchID,
                "openid", OpenID, "id", id, "err", decode_err);
    return decode_err;
  }
  Data.ResetDaily(time::Time::Now());
  return {};
}

errors::Error Player::Save() {
  if (auto err = CheckKeys(MchID, OpenID)) return err;
  if (read_failed_) return errPlayerNotRead;
  time::Time now = time::Time::Now();
  Data.UpdateTime = now;
  std::string doc = Data.MarshalJSON();
  std::string update = now.String();

  auto engine = db::Engine();
  const db::Deadline deadline(kSaveStatementTimeout);
  if (stored_) {
    // The same bytes as read: the round changed nothing (not even the
    // stamp, within the second), so there is nothing to write. This also
    // makes the affected-row count tell whether the row matched: any other
    // document differs from `data` in a row that matched, so the server
    // counts that row as changed. (The connections keep the server's own
    // count of changed rows; the found-row count is only in a message in
    // the server's language.)
    if (doc == *stored_) return {};
    auto [res, err] = engine->Exec(
        deadline,
        "UPDATE players SET `data`=?, `update`=? WHERE `mch_id`=? AND `openid`=? AND `data`=?",
        db::Bytes{doc}, update, MchID, OpenID, db::Bytes{*stored_});
    if (errors::Is(err, db::ErrDeadlock)) return ErrChanged;  // rolled back
    if (err) return err;
    if (res.rows_affected == 0) return ErrChanged;
  } else {
    auto [res, err] = engine->Exec(
        deadline, "INSERT INTO players(`mch_id`,`openid`, `data`, `update`) VALUES(?,?,?,?)", MchID,
        OpenID, db::Bytes{doc}, update);
    // The row appeared after the read: its counts are not in this record.
    // Racing first inserts of a player may also end in a deadlock, which
    // the server breaks by rolling one back.
    if (db::IsDuplicateEntry(err) || errors::Is(err, db::ErrDeadlock)) return ErrChanged;
    if (err) return err;
    if (ID == 0) ID = res.last_insert_id;
  }
  stored_ = std::move(doc);
  return {};
}

errors::Error Player::Update(std::chrono::milliseconds read_timeout,
                             const std::function<bool()>& round) {
  const auto until = task::Clock::now() + kSaveRetryWindow;
  for (int missed = 0;; ++missed) {
    if (!round()) return {};
    errors::Error err = Save();
    if (!errors::Is(err, ErrChanged)) return err;  // only a save known not to have applied
    const auto now = task::Clock::now();
    if (now >= until) return err;
    task::SleepUntil(std::min<task::Clock::time_point>(now + RetryPause(missed), until));
    Player fresh(MchID, OpenID);
    if (auto read_err = fresh.GetPlayerData(read_timeout); ReadFailed(read_err)) {
      return errors::Wrap(read_err, "read again after a concurrent save");
    }
    *this = std::move(fresh);
  }
}

}  // namespace sharesrv::players
