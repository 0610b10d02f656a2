#pragma once
// Per-request figures by class (the RPC method a request calls): how long
// each request was in the service, how much of that its MySQL statements
// took, and what was left outside them. The totals of waits.h tell where
// time goes on average; these tell it at a percentile, for one class,
// e.g. whether a slow request was slow in MariaDB or in the service's own
// task wake-ups, runs and pool hand-overs.
//
//   // On the request's task, where it starts:
//   waits::Request r("GetLimit", frame_read_at);
//   ... handler: every Timer(Kind::kMySQL) credits the request ...
//   // r ends: its figures go to GetLimit's histograms.
//
// Figures of one request, each a histogram per class:
//   total              from `since` to the end of the Request (the reply
//                      handed to its connection);
//   mysql              its Kind::kMySQL waits: statements with the wait for
//                      a pooled connection;
//   outside_mysql      total - mysql;
//   outside_statement  total - the statements alone (the exchange with
//                      MariaDB on a connection, AddStatement): the task's
//                      wake-ups and runs and the pool's hand-over.
// and two parts of outside_statement, to tell where it goes:
//   start              from `since` to the Request's construction (on an
//                      RPC request: the frame read to its task's first run);
//   pool               mysql - the statements alone: the wait for a pooled
//                      connection, its hand-over and the task's wake-up
//                      after it, and the connection's release.
// A statement's end includes the wake-up of its task by the reply, which
// cannot be told apart from MariaDB's own time here.
//
// Histograms: kBuckets log buckets, 8 per doubling from 1 us (each bucket's
// bounds within 9% of each other), counted since start and never reset: a
// reader takes two snapshots and subtracts. Lock-free: a relaxed atomic
// add per figure. At most kClasses classes are kept (the first named);
// requests of further classes are not recorded. The ledger is found
// through the task (task/local.h), so a Request must live on its task and
// end there.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sharesrv::waits {

inline constexpr size_t kClasses = 16;
inline constexpr size_t kBuckets = 208;  // 1 us to about 67 s
inline constexpr size_t kFigures = 6;
enum class Figure : uint8_t {
  kTotal,
  kMySQL,
  kOutsideMySQL,
  kOutsideStatement,
  kStart,
  kPool,
};

// "total", "mysql", "outside_mysql", "outside_statement", "start", "pool".
std::string_view FigureName(Figure f);

// The bucket of `d`, and the upper bound of bucket `i` (the figure a
// percentile read from the histogram reports).
size_t BucketOf(std::chrono::nanoseconds d);
std::chrono::nanoseconds BucketUpper(size_t i);

class Request {
 public:
  Request(std::string_view cls, std::chrono::steady_clock::time_point since);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

 private:
  friend void Credit(std::chrono::nanoseconds mysql, std::chrono::nanoseconds statement);
  size_t slot_;  // kClasses: not recorded
  std::chrono::steady_clock::time_point since_;
  std::chrono::nanoseconds mysql_{0};
  std::chrono::nanoseconds statement_{0};
  void* outer_;  // the task's ledger before this one
};

// Adds to the calling task's Request, if any: a MySQL wait (Add does it
// for Kind::kMySQL), a statement's exchange on its connection.
void Credit(std::chrono::nanoseconds mysql, std::chrono::nanoseconds statement);
inline void AddStatement(std::chrono::nanoseconds d) {
  Credit(std::chrono::nanoseconds(0), d);
}

// A snapshot of one class's histogram of one figure.
std::array<uint64_t, kBuckets> ReadFigure(std::string_view cls, Figure f);

// One line per recorded class and figure, for the debug page:
// "request <class> <figure> <count> <bucket>:<n> ..." (non-empty buckets).
std::string RequestReport();

}  // namespace sharesrv::waits
