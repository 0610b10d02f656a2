/*
 * Adapts the project's MySQL pool to the SQLPool interface by passing statements on with a
 * default-made deadline, while sharing ownership of the pool.
 */
#include "libs/db/sql_pool.h"

#include <utility>

namespace libs::db {
namespace {

class PoolAdapter final : public SQLPool {
 public:
  explicit PoolAdapter(std::shared_ptr<sharesrv::db::Pool> pool) : pool_(std::move(pool)) {}

  errors::Result<Rows> Query(std::string_view sql, std::span<const Value> args) override {
    return pool_->QueryArgs(sharesrv::db::Deadline(), sql, args);
  }
  errors::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) override {
    return pool_->ExecArgs(sharesrv::db::Deadline(), sql, args);
  }
  // Closes the underlying pool itself, so other holders of the same shared pointer are affected
  // too.
  void Close() override { pool_->Close(); }

 private:
  std::shared_ptr<sharesrv::db::Pool> pool_;
};

}  // namespace

std::shared_ptr<SQLPool> WrapPool(std::shared_ptr<sharesrv::db::Pool> pool) {
  return std::make_shared<PoolAdapter>(std::move(pool));
}

}  // namespace libs::db
