/*
 * Opens a test database whose server logs statements into a table, then counts the logged ones.
 * The engine must be opened first, because CountExecuted queries through it, and the log is
 * emptied after the seed has run, so the seed's statements are never counted.
 */
#include "testing/querylog/querylog.h"

#include "pkg/db/db.h"
#include "testing/ruledb/ruledb.h"

namespace sharesrv::testkit {

std::string OpenLoggedSchema(const std::string& seed, const std::string& name) {
  if (auto err = OpenSchemaEngine(name); !err.empty()) return err;
  auto& s = MysqlServer::Shared();
  if (!seed.empty()) {
    if (auto err = s.RootExec(seed, name); !err.empty()) return "seed: " + err;
  }
  return EnableQueryLog(s);
}

std::string EnableQueryLog(MysqlServer& server) {
  return server.RootExec(
      "SET GLOBAL log_output='TABLE'; SET GLOBAL general_log=1; TRUNCATE TABLE mysql.general_log");
}

std::string ClearQueryLog(MysqlServer& server) {
  return server.RootExec("TRUNCATE TABLE mysql.general_log");
}

int64_t CountExecuted(std::string_view fragment) {
  // The fragment travels hex-encoded, so this statement's own log entry
  // does not hold it and is not counted.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  // Bytes are taken unsigned so that one above 0x7F still gives indexes 0 to 15; "F" (0x46)
  // becomes "46".
  for (unsigned char c : fragment) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  auto [row, err] = db::Engine()->QueryRow(
      "SELECT COUNT(*) FROM mysql.general_log WHERE command_type='Execute' AND "
      "LOCATE(UNHEX(?), CAST(argument AS BINARY)) > 0",
      hex);
  if (err) return -1;
  return row.Int(0).value_or(-1);
}

}  // namespace sharesrv::testkit
