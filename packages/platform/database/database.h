// The start-up's side of the database: opening the pool from the configuration, waiting for the
// database, and the pool's health check (Pool::HealthCheck). The pool's messages name the
// target only in its redacted form; the password never reaches a message or a log line.
#pragma once

#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "core/time.h"
#include "database/pool.h"
#include "logging/logger.h"

namespace vantrel::database {

// One attempt: builds the pool (at most MaxOpenConnections, idle connections closed after
// MaxConnectionIdleTime, every connection attempt bounded by ConnectTimeout) and pings the
// database within ConnectTimeout. Logs "datenbankverbindung hergestellt"; the pool's Close logs
// "datenbankverbindung geschlossen".
Result<std::shared_ptr<Pool>> Connect(const Context& ctx, const logging::Logger& logger,
                                      const config::DatabaseConfig& cfg);

// Calls Connect until it succeeds, one second apart, for at most `budget` or until ctx ends.
Result<std::shared_ptr<Pool>> AwaitAvailable(const Context& ctx, const logging::Logger& logger, Duration budget,
                                             const config::DatabaseConfig& cfg);

}  // namespace vantrel::database
