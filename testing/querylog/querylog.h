#pragma once
// The count of the statements a test server ran, read from its general log
// kept in the table mysql.general_log, to check how often a cache goes to
// the database:
//
//   static void SetUpTestSuite() { ASSERT_EQ(testkit::OpenLoggedSchema(), ""); }
//   static void TearDownTestSuite() { db::Close(); }
//   ... calls ...
//   EXPECT_EQ(testkit::CountExecuted("FROM domain WHERE"), 1);

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/mysqld/mysqld.h"

namespace sharesrv::testkit {

// OpenSchemaEngine(name) of testing/ruledb, then `seed` run in the database
// as root (statements; may be empty) and the query log turned on. Empty on
// success, else what failed.
std::string OpenLoggedSchema(const std::string& seed = "", const std::string& name = "share");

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
