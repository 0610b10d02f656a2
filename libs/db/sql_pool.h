#pragma once
// What the SQL helper needs of a connection pool: run a statement with bound
// arguments and get its rows or its result. The project's MySQL pool fits
// through WrapPool; tests may give a recording pool.
//
// Threads: implementations are called concurrently from any thread.

#include <memory>
#include <span>
#include <string_view>

#include "libs/errors/error.h"
#include "pkg/db/pool.h"

namespace libs::db {

using sharesrv::db::ExecResult;
using sharesrv::db::Row;
using sharesrv::db::Rows;
using sharesrv::db::Value;

class SQLPool {
 public:
  virtual ~SQLPool() = default;
  virtual errors::Result<Rows> Query(std::string_view sql, std::span<const Value> args) = 0;
  virtual errors::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) = 0;
  virtual void Close() = 0;
};

// A SQLPool over one of the project's MySQL pools. Statements carry no
// deadline of their own; the connections' read and write time-outs bound them.
std::shared_ptr<SQLPool> WrapPool(std::shared_ptr<sharesrv::db::Pool> pool);

}  // namespace libs::db
