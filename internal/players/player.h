#pragma once
// A player's row of `players`, keyed by merchant id and open id. Every
// request reads the row afresh with GetPlayerData, changes the counters in
// memory and saves them back. The save is a compare-and-set on the document
// as read, so of two overlapping requests of one player (in one process or
// in several sharing the database) the later one fails to save instead of
// replacing the earlier one's counts; Update reruns it on a fresh read.
//
//   players::Player p(mch, openid);
//   p.GetPlayerData(players::kReadTimeout);          // ErrNoRows: a new player
//   auto err = p.Update(players::kReadTimeout, [&] {  // reruns on a fresh record
//     p.Data.FissionUsers++;
//     return true;                                    // save
//   });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/players/player_data.h"
#include "libs/errors/error.h"
#include "pkg/db/deadline.h"
#include "pkg/db/sqlerr.h"

namespace sharesrv::players {

// Read deadlines of the callers: a request's own player, and the inviter of
// a fission.
inline constexpr std::chrono::milliseconds kReadTimeout{500};
inline constexpr std::chrono::milliseconds kInviterReadTimeout{200};

// The bound the service gives a read of a request's own player:
// kReadTimeout, unless a test set another.
std::chrono::milliseconds ReadTimeout();
// Sets ReadTimeout() (tests only; zero restores kReadTimeout). A test of
// many requests on one player at once widens it: on a loaded sanitizer run
// reads queued on one database may take longer than kReadTimeout, and a
// read that runs out leaves its request uncounted.
void SetReadTimeoutForTest(std::chrono::milliseconds bound);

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

// Whether a player's keys can name a row: errOpenIDEmpty, errMchIDTooLong,
// errOpenIDTooLong, else no error. A key of more than 4 bytes a character
// is too long whatever its bytes (a UTF-8 character takes at most 4), so a
// hostile key costs no more than a look at its length.
errors::Error CheckKeys(std::string_view mch_id, std::string_view open_id);

// Bounds of a save. Lock waits end on the server after the pool's session
// bound (db::kDefaultLockWaitTimeout, 2 s), which refuses the statement, so
// it did not apply. A statement that gets no answer within
// kSaveStatementTimeout is cut off by the client: its connection is dropped
// and its outcome is unknown (it may still commit), so it is never repeated.
// A missed compare-and-set is rerun while the save has run for less than
// kSaveRetryWindow; a save thus ends within about 8 s.
inline constexpr std::chrono::milliseconds kSaveStatementTimeout{4000};
inline constexpr std::chrono::milliseconds kSaveRetryWindow{3000};
// Pause before a rerun, so that writers who missed each other do not meet
// again at once: drawn uniformly from [p, 2p) with the process's random
// source, p starting at kSaveRetryPauseMin and doubling with each miss up
// to kSaveRetryPauseMax.
inline constexpr std::chrono::milliseconds kSaveRetryPauseMin{5};
inline constexpr std::chrono::milliseconds kSaveRetryPauseMax{80};

inline constexpr errors::Node kChangedNode{"player record changed since it was read"};
// A save that found the row no longer as it was read (or found a row where
// the read found none): another request saved in between; nothing written.
// Also a save the server rolled back to break a deadlock. Told by the
// server's error numbers and counts, never by its message texts, which
// follow its language.
inline constinit const errors::Error ErrChanged{&kChangedNode};

inline constexpr errors::Node kNotReadNode{
    "player data was not read, refusing to overwrite the stored record"};
// Save of a record whose read failed for a reason other than a missing row.
inline constinit const errors::Error errPlayerNotRead{&kNotReadNode};

// Whether a read that ended with `err` leaves the stored counters unknown:
// any failure but a missing row, which a layer below may have wrapped with
// context. A new player's record must stay savable.
inline bool ReadFailed(const errors::Error& err) {
  return err && !errors::Is(err, db::ErrNoRows);
}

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

  // Stamps Data.UpdateTime with now and writes the row as a compare-and-set:
  // a record whose read found the row updates it only while its `data` is
  // still byte for byte the document read (or last saved by this record); a
  // record whose read found none inserts it. ErrChanged when another save
  // came first (no row changed, or the insert met the row: error 1062), and
  // nothing was written. A document byte for byte the one read is not
  // written at all: it would change nothing, and it goes through as if it
  // had been saved when read. Every other update changes the row it
  // matches, so the affected-row count alone tells a match. Each statement is bounded as above; a client-side time-out
  // gives db::ErrDeadlineExceeded with the outcome unknown. Refuses
  // (errPlayerNotRead) a record whose last read failed other than by a
  // missing row, and the keys that GetPlayerData refuses.
  errors::Error Save();

  // One read-modify-write of the record: runs `round`, which changes Data
  // and tells whether to save, and saves. On ErrChanged the save pauses
  // (see kSaveRetryPauseMin), the record is read afresh (within
  // `read_timeout`; a missing row gives a new record) and `round` runs
  // again on it, until a save goes through or kSaveRetryWindow has passed
  // (then ErrChanged). The pause suspends a task. Any other save error, or a failed re-read
  // (returned wrapped), ends it at once: only a save known not to have
  // applied is rerun. Empty when the last round asked for no save.
  errors::Error Update(std::chrono::milliseconds read_timeout, const std::function<bool()>& round);

  // Whether Save may write this record.
  bool Saveable() const { return !read_failed_; }

 private:
  bool read_failed_ = false;
  // The stored `data` as read or last saved: what the next save must still
  // find. None when the read found no row (the save inserts).
  std::optional<std::string> stored_;
};

}  // namespace sharesrv::players
