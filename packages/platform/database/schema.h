// The start-up's schema check: the database must be at the newest embedded migration and clean.
// It runs over a short connection of its own, before the pool exists, and never changes the
// schema beyond creating the empty bookkeeping table. It is bounded in time: the connect
// attempt by the connect time-out, the wait for a running migrator by kMigrationLockWait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "database/migrate.h"

namespace vantrel::database {

struct SchemaState {
  uint64_t version = 0;
  bool dirty = false;
  bool present = false;  // a version is recorded
};

// No error when the database is at the newest of the given migrations and clean; otherwise the
// German message that tells the operator what to run. connect_timeout: as for Dial.
Status VerifySchemaIsUpToDate(const Context& ctx, const std::vector<Migration>& migrations,
                              const std::string& connection_string,
                              std::optional<Duration> connect_timeout = std::nullopt);

// The recorded version, creating the empty bookkeeping table when it is missing.
Result<SchemaState> CurrentState(const Context& ctx, const std::vector<Migration>& migrations,
                                 const std::string& connection_string,
                                 std::optional<Duration> connect_timeout = std::nullopt);

// Replaces every occurrence of the connection text's password in message by "***", then every
// occurrence of its query-escaped form. Unchanged when the text has no password.
std::string RedactPasswordInText(const std::string& connection_string, const std::string& message);

}  // namespace vantrel::database
