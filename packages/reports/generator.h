// Generator is the one report service: it turns a report type and a resolved period into a
// complete Report by handing a fresh report to the builder of the type. It holds only the shared
// pool and the shared security inspection, has no mutable state, and serves every request
// thread at once. Builders only read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "reports/model.h"

namespace vantrel::database {
class Pool;
}
namespace vantrel::security {
class Inspector;
}

namespace vantrel::reports {

inline const Sentinel ErrNoSecurityInspector{"fuer diesen bericht ist keine sicherheitspruefung eingerichtet"};

// The most rows a list of single runs or restores shows.
inline constexpr int64_t kListLimit = 500;

class Generator {
 public:
  Generator(std::shared_ptr<database::Pool> connectionPool, std::shared_ptr<security::Inspector> securityInspector)
      : connectionPool_(std::move(connectionPool)), securityInspector_(std::move(securityInspector)) {}

  // The type must be normalised as ParseType returns it. A builder's error is returned unchanged
  // and the partly filled report dropped.
  Result<Report> Generate(const Context& ctx, std::string_view type, Time from, Time to,
                          std::string username) const;

 private:
  Status buildBackupReport(const Context& ctx, Report& report, std::string_view type) const;
  Status buildFailedBackupReport(const Context& ctx, Report& report) const;
  Status buildRepositoryReport(const Context& ctx, Report& report) const;
  Status buildRecoveryReport(const Context& ctx, Report& report) const;
  Status buildSecurityReport(const Context& ctx, Report& report) const;
  Status buildComplianceReport(const Context& ctx, Report& report) const;
  Status buildObjectivesReport(const Context& ctx, Report& report) const;

  std::shared_ptr<database::Pool> connectionPool_;
  std::shared_ptr<security::Inspector> securityInspector_;
};

std::shared_ptr<Generator> NewGenerator(std::shared_ptr<database::Pool> connectionPool,
                                        std::shared_ptr<security::Inspector> securityInspector);

}  // namespace vantrel::reports
