#include "internal/players/player.h"

#include "pkg/db/db.h"
#include "pkg/time/clock.h"

namespace sharesrv::players {

errors::Error Player::GetPlayerData(db::Deadline deadline) {
  if (OpenID.empty()) return errOpenIDEmpty;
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
    return decode_err;
  }
  Data.ResetDaily(time::Time::Now());
  return {};
}

errors::Error Player::Save() {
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
