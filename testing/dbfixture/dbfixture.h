#pragma once
// A rule database for the tests of one binary, and the count of the
// statements its server ran (read from the general log kept in the table
// mysql.general_log), to check how often a cache goes to the database:
//
//   static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenSchemaDB(), ""); }
//   static void TearDownTestSuite() { db::Close(); }
//   ... calls ...
//   EXPECT_EQ(testkit::CountExecuted("FROM domain WHERE"), 1);

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/mysqld/mysqld.h"

namespace sharesrv::testkit {

// Makes the database `name` afresh with every table of the project schema on
// the binary's shared server, runs `seed` in it as root (statements; may be
// empty), opens the pools of pkg/db on it (times parsed) and turns the query
// log on. Empty on success, else what failed.
std::string OpenSchemaDB(const std::string& seed = "", const std::string& name = "share");

// Turns the general log on, into its table, and empties it. Empty on
// success, else the server's error text.
std::string EnableQueryLog(MysqlServer& server);

// Empties the log.
std::string ClearQueryLog(MysqlServer& server);

// Prepared statements executed since the log was last emptied whose text
// holds `fragment`, byte for byte; -1 when the log cannot be read. Reads through the
// default pool of pkg/db, which must be open.
int64_t CountExecuted(std::string_view fragment);

}  // namespace sharesrv::testkit
