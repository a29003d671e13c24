/*
 * Creates the report generator and routes each report type to the builder that fills its sections
 * and notes.
 */
#include "reports/generator.h"

namespace vantrel::reports {

std::shared_ptr<Generator> NewGenerator(std::shared_ptr<database::Pool> connectionPool,
                                        std::shared_ptr<security::Inspector> securityInspector) {
  return std::make_shared<Generator>(std::move(connectionPool), std::move(securityInspector));
}

// Looks up the definition first, so an unknown type fails before any query; newReport then seeds
// the report from the period, user and definition. Type names are compared exactly against the
// branches. A builder error discards the partly filled report and returns only the error. A known
// type with no branch returns the report as newReport built it.
Result<Report> Generator::Generate(const Context& ctx, std::string_view type, Time from, Time to,
                                   std::string username) const {
  auto def = FindDefinition(type);
  if (!def) return Fail(Error(UnknownTypeMessage(type)));
  Report report = newReport(from, to, std::move(username), *def);
  Status st = Ok();
  if (type == "daily_backup" || type == "weekly_backup" || type == "monthly_backup") {
    st = buildBackupReport(ctx, report, type);
  } else if (type == "failed_backup") {
    st = buildFailedBackupReport(ctx, report);
  } else if (type == "repository_capacity") {
    st = buildRepositoryReport(ctx, report);
  } else if (type == "recovery") {
    st = buildRecoveryReport(ctx, report);
  } else if (type == "security") {
    st = buildSecurityReport(ctx, report);
  } else if (type == "compliance") {
    st = buildComplianceReport(ctx, report);
  } else if (type == "rpo_rto") {
    st = buildObjectivesReport(ctx, report);
  }
  if (!st) return Fail(st.error());
  return report;
}

}  // namespace vantrel::reports
