#include "internal/players/player.h"

#include <string_view>

#include "pkg/db/db.h"
#include "pkg/log/log.h"
#include "pkg/time/clock.h"

namespace sharesrv::players {
namespace {

// Characters of UTF-8 text, as the server counts a column's length.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

errors::Error CheckKeys(const Player& p) {
  if (p.OpenID.empty()) return errOpenIDEmpty;
  if (Chars(p.OpenID) > kMaxOpenIDChars) return errOpenIDTooLong;
  if (Chars(p.MchID) > kMaxMchIDChars) return errMchIDTooLong;
  return {};
}

}  // namespace

errors::Error Player::GetPlayerData(db::Deadline deadline) {
  if (auto err = CheckKeys(*this)) return err;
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
  if (auto err = CheckKeys(*this)) return err;
  if (read_failed_) return errPlayerNotRead;
  time::Time now = time::Time::Now();
  Data.UpdateTime = now;
  std::string doc = Data.MarshalJSON();
  std::string update = now.String();

  auto engine = db::Engine();
  const db::Deadline deadline(kSaveStatementTimeout);
  if (stored_) {
    // Rows matched, not affected: a save that rewrites identical bytes
    // changes nothing and still went through.
    auto [res, err] = engine->Exec(
        deadline,
        "UPDATE players SET `data`=?, `update`=? WHERE `mch_id`=? AND `openid`=? AND `data`=?",
        db::Bytes{doc}, update, MchID, OpenID, db::Bytes{*stored_});
    if (err) return err;
    if (res.rows_matched == 0) return ErrChanged;
  } else {
    auto [res, err] = engine->Exec(
        deadline, "INSERT INTO players(`mch_id`,`openid`, `data`, `update`) VALUES(?,?,?,?)", MchID,
        OpenID, db::Bytes{doc}, update);
    // The row appeared after the read: its counts are not in this record.
    if (err) return db::IsDuplicateEntry(err) ? ErrChanged : err;
    if (ID == 0) ID = res.last_insert_id;
  }
  stored_ = std::move(doc);
  return {};
}

errors::Error Player::Update(std::chrono::milliseconds read_timeout,
                             const std::function<bool()>& round) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!round()) return {};
    errors::Error err = Save();
    if (!errors::Is(err, ErrChanged) ||
        std::chrono::steady_clock::now() - start >= kSaveRetryWindow) {
      return err;
    }
    Player fresh(MchID, OpenID);
    if (auto read_err = fresh.GetPlayerData(read_timeout); ReadFailed(read_err)) {
      return errors::Wrap(read_err, "read again after a concurrent save");
    }
    *this = std::move(fresh);
  }
}

}  // namespace sharesrv::players
