#pragma once
// A player's row of `players`, keyed by merchant id and open id. Every
// request reads the row afresh with GetPlayerData, changes the counters in
// memory and saves them back; nothing is cached or locked, so of two
// overlapping requests of one player the later save wins.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/players/player_data.h"
#include "libs/errors/error.h"
#include "pkg/db/deadline.h"

namespace sharesrv::players {

// Read deadlines of the callers: a request's own player, and the inviter of
// a fission.
inline constexpr std::chrono::milliseconds kReadTimeout{500};
inline constexpr std::chrono::milliseconds kInviterReadTimeout{200};

inline constexpr errors::Node kOpenIDEmptyNode{"openid can not be empty"};
// An empty open id; no query is made.
inline constinit const errors::Error errOpenIDEmpty{&kOpenIDEmptyNode};

// Column sizes of `players`, in characters: a longer key could only be cut
// or refused by the server, so it is refused before any query.
inline constexpr size_t kMaxMchIDChars = 64;
inline constexpr size_t kMaxOpenIDChars = 128;

inline constexpr errors::Node kMchIDTooLongNode{"mch_id is longer than 64 characters"};
inline constinit const errors::Error errMchIDTooLong{&kMchIDTooLongNode};
inline constexpr errors::Node kOpenIDTooLongNode{"openid is longer than 128 characters"};
inline constinit const errors::Error errOpenIDTooLong{&kOpenIDTooLongNode};

inline constexpr errors::Node kNotReadNode{
    "player data was not read, refusing to overwrite the stored record"};
// Save of a record whose read failed for a reason other than a missing row.
inline constinit const errors::Error errPlayerNotRead{&kNotReadNode};

struct Player {
  Player() = default;
  // The record callers start from: merchant and open id only.
  Player(std::string mch_id, std::string open_id)
      : MchID(std::move(mch_id)), OpenID(std::move(open_id)) {}

  int64_t ID = 0;          // `id`; 0 until read or inserted
  std::string MchID;       // `mch_id`
  std::string OpenID;      // `openid` (the inviter's user id for a fission)
  PlayerData Data;         // `data`
  std::string UpdateTime;  // `update` as read; a save does not change it

  // Fills ID, UpdateTime and Data from the row of (MchID, OpenID) on the
  // default pool within `deadline`, then applies the daily reset. A missing
  // row gives db::ErrNoRows and leaves the record as it was, to be inserted
  // by a later Save. Any other failure is returned too, and the record is
  // then marked so that Save refuses it: its counters are not the stored
  // ones and must not replace them. A stored document that does not decode
  // is logged at error level on every such read.
  //
  // An empty open id (errOpenIDEmpty) or a key longer than its column
  // (errMchIDTooLong, errOpenIDTooLong) fails before any query.
  errors::Error GetPlayerData(db::Deadline deadline);

  // Stamps Data.UpdateTime with now and writes the row: an insert first, an
  // update when the row exists. Refuses (errPlayerNotRead) a record whose
  // last read failed other than by a missing row, and the keys that
  // GetPlayerData refuses.
  errors::Error Save();

  // Whether Save may write this record.
  bool Saveable() const { return !read_failed_; }

 private:
  bool read_failed_ = false;
};

}  // namespace sharesrv::players
