// The schema migrations embedded at build time, and the migrator that applies them.
//
// Bookkeeping follows the common convention of migration tools: the table schema_migrations
// (version bigint primary key, dirty boolean not null) holds at most one row. Before version N
// is applied the row becomes (N, dirty); N's file then runs in a transaction of its own, and
// the row becomes (N, clean). Going down from N marks (N-1, dirty), runs N's down file and marks
// (N-1, clean); below the first version the row is removed. A failed migration leaves its dirty
// row behind for the operator. Migrating holds a session advisory lock keyed by database and
// schema, so two migrators never run at once; waiting for it is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vantrel::database {

struct Migration {
  int64_t version;
  std::string title;
  std::string up_sql;
  std::string down_sql;
};

// Every embedded migration, ascending by version.
const std::vector<Migration>& EmbeddedMigrations();
// The highest embedded version (0 when none is embedded).
int64_t NewestMigrationVersion();

// How long a migrator waits for another one to finish.
inline constexpr Duration kMigrationLockWait = std::chrono::seconds(15);

// Applies the pending migrations (at most steps of them).
Status MigrateUp(const Context& ctx, const std::string& conninfo, std::optional<int64_t> steps = std::nullopt);
// Reverts applied migrations (at most steps of them; all when not given).
Status MigrateDown(const Context& ctx, const std::string& conninfo, std::optional<int64_t> steps = std::nullopt);

struct MigrationStatus {
  int64_t version;   // 0 when nothing is applied
  bool dirty;
  bool initialized;  // a version row exists
};
// Reads the bookkeeping without changing anything (a missing table reads as not initialized).
Result<MigrationStatus> ReadMigrationStatus(const Context& ctx, const std::string& conninfo);

namespace detail {
std::vector<Migration> GeneratedMigrations();
// The advisory lock key of a migrator for a database and schema.
int64_t MigrationLockID(const std::string& database, const std::string& schema);
}  // namespace detail

}  // namespace vantrel::database
