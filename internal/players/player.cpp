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
  auto [row, err] = db::Engine()->QueryRow(
      deadline,
      "SELECT `id`, `data`, `update` FROM players WHERE `mch_id`=? AND `openid`=? LIMIT 1", MchID,
      OpenID);
  if (err) {
    // Without the stored counters this record must never replace them; a
    // missing row is different: there is nothing to replace.
    read_failed_ = err != db::ErrNoRows;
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
  if (auto decode_err = Data.UnmarshalJSON(data)) {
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
  db::Bytes doc{Data.MarshalJSON()};
  std::string update = now.String();

  auto engine = db::Engine();
  auto [res, err] =
      engine->Exec("INSERT INTO players(`mch_id`,`openid`, `data`, `update`) VALUES(?,?,?,?)",
                   MchID, OpenID, doc, update);
  if (err) {
    if (!db::IsDuplicateEntry(err)) return err;
    return engine
        ->Exec("UPDATE players SET `data`=?, `update`=? WHERE `mch_id`=? AND `openid`=?", doc,
               update, MchID, OpenID)
        .second;
  }
  if (ID == 0) ID = res.last_insert_id;
  return {};
}

}  // namespace sharesrv::players
