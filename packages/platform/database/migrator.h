// Internal: the migrator's connection, lock and bookkeeping, shared by the migration commands
// and the schema check.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "database/conn.h"

namespace vantrel::database::detail {

struct BookkeepingRow {
  int64_t version = 0;
  bool dirty = false;
  bool present = false;
};

class Migrator {
 public:
  // Connects and reads the current database and schema names.
  static Result<std::unique_ptr<Migrator>> Open(const Context& ctx, const std::string& conninfo,
                                                std::optional<Duration> connect_timeout = std::nullopt);
  ~Migrator();
  // Takes the advisory lock, waiting at most `wait`.
  Status Lock(const Context& ctx, Duration wait);
  void Unlock();
  // Creates the empty bookkeeping table unless it exists.
  Status EnsureVersionTable(const Context& ctx);
  Result<bool> VersionTableExists(const Context& ctx);
  Result<BookkeepingRow> ReadVersion(const Context& ctx);
  // Replaces the row; version 0 and clean removes it.
  Status SetVersion(const Context& ctx, int64_t version, bool dirty);
  // Runs one migration file inside a transaction of its own.
  Status RunInTransaction(const Context& ctx, const std::string& sql);
  Conn& conn() { return *conn_; }

 private:
  Migrator(std::unique_ptr<Conn> conn, int64_t lock_id) : conn_(std::move(conn)), lock_id_(lock_id) {}
  std::unique_ptr<Conn> conn_;
  int64_t lock_id_;
  bool locked_ = false;
};

}  // namespace vantrel::database::detail
