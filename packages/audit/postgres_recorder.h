// The Recorder over the shared PostgreSQL pool (table audit_events). Holds nothing but the pool
// and its logger.
#pragma once

#include <memory>

#include "audit/recorder.h"
#include "database/pool.h"
#include "logging/logger.h"

namespace vantrel::audit {

class PostgresRecorder final : public Recorder {
 public:
  PostgresRecorder(std::shared_ptr<database::Pool> connectionPool, logging::Logger logger);

  // Both failures are wrapped in German sentences; a page beyond any possible offset is empty.
  vantrel::Result<std::pair<std::vector<StoredEvent>, int64_t>> Query(const Context& ctx,
                                                                      const Filter& filter) override;
  // Stores one row. A failure is logged here and returned; details that cannot be encoded are
  // logged and left out, and an unusable address or correlation id is stored as NULL.
  Status Record(const Context& ctx, const Event& event) override;

 private:
  std::shared_ptr<database::Pool> connectionPool_;
  logging::Logger logger_;
};

// Logs with component "audit".
std::shared_ptr<PostgresRecorder> NewPostgresRecorder(std::shared_ptr<database::Pool> connectionPool,
                                                      const logging::Logger& logger);

}  // namespace vantrel::audit
