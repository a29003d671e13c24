// The security inspection: ten fixed areas of the installation, each with a weight, findings, a
// summary and earned points, rolled up into a score from 0 to 100, a grade and a summary. Every
// call gets an inspection that began after it asked, with read-only queries; nothing is stored.
//
// Request threads, the metrics collector and report generation may call it at the same time;
// concurrent callers share one inspection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/shared_reading.h"
#include "core/time.h"
#include "database/pool.h"

namespace vantrel::security {

using Severity = std::string;
inline constexpr std::string_view SeverityCritical = "critical";
inline constexpr std::string_view SeverityHigh = "high";
inline constexpr std::string_view SeverityWarning = "warning";
inline constexpr std::string_view SeverityInformation = "information";

struct Finding {
  std::string area;
  Severity severity;
  std::string title;
  std::string explanation;
  std::string affected_object;
  std::string recommendation;

  // Every text but the severity must be present.
  Status Validate() const;
};

struct AreaResult {
  std::string area;
  std::string title;
  bool available = true;
  std::string unavailable_reason;
  std::vector<Finding> findings;
  std::string summary;
  int64_t weight = 0;
  int64_t earned_points = 0;
};

struct Assessment {
  int64_t score = 0;
  int64_t maximum_score = 0;
  std::string grade;
  std::vector<AreaResult> areas;
  int64_t unchecked_area_count = 0;
  int64_t critical_finding_count = 0;
  int64_t high_finding_count = 0;
  std::string summary;
  std::vector<std::string> unchecked_areas;
  Time evaluated_at;

  bool IsTrustworthy() const { return critical_finding_count == 0; }
  // By severity (critical, high, warning, information), then area order, then order in the area.
  std::vector<Finding> AllFindings() const;
};

// Sums, score, grade and summary of an assessment whose areas are filled in.
void finalizeAssessment(Assessment& a);
std::string gradeOf(int64_t score, int64_t criticalFindings);

// The answer of the findings route: every finding by severity, with the counts of the assessment.
struct FindingList {
  int64_t critical_count = 0;
  int64_t finding_count = 0;
  std::vector<Finding> findings;
  int64_t high_count = 0;
  std::vector<std::string> unchecked_areas;
};

class Inspector {
 public:
  Inspector(std::shared_ptr<database::Pool> pool, std::string buildVersion)
      : pool_(std::move(pool)), buildVersion_(std::move(buildVersion)) {}

  // One query per examinable area, one after another in one read-only snapshot (the ransomware
  // and encryption areas share one read of the restore points); the first failing area or
  // invalid finding ends the inspection without a partial result. Concurrent callers share one
  // inspection, never one that began before they asked.
  Result<Assessment> Inspect(const Context& ctx) const;
  // The findings of a full inspection (AllFindings) with its counts, or its error unchanged.
  Result<FindingList> Findings(const Context& ctx) const;
  // The score of a full inspection, or its error unchanged.
  Result<double> CurrentSecurityScore(const Context& ctx) const;

  // Each examinable area reads through `db`, the inspection's transaction.
  Result<AreaResult> checkImmutability(const Context& ctx, database::Querier& db) const;
  Result<AreaResult> checkRansomwareRisk(const Context& ctx, database::Querier& db) const;
  Result<AreaResult> checkMultiFactor(const Context& ctx, database::Querier& db) const;
  Result<AreaResult> checkEncryption(const Context& ctx, database::Querier& db) const;
  Result<AreaResult> checkOffsite(const Context& ctx) const;
  Result<AreaResult> checkAccessControl(const Context& ctx, database::Querier& db) const;
  Result<AreaResult> checkAgentSecurity(const Context& ctx, database::Querier& db) const;
  Result<AreaResult> checkAudit(const Context& ctx, database::Querier& db) const;
  Result<AreaResult> checkUpdates(const Context& ctx, database::Querier& db) const;
  Result<AreaResult> checkCertificates(const Context& ctx) const;

 private:
  // What the ransomware and encryption areas count over the restore points, read in one pass:
  // the backups table is the largest the inspection touches.
  struct RestorePointCounts {
    int64_t total = 0;
    int64_t protectedPoints = 0;
    int64_t encrypted = 0;
    int64_t openChangeRateAlerts = 0;
  };
  Result<RestorePointCounts> countRestorePoints(const Context& ctx, database::Querier& db,
                                                std::string_view failure) const;
  AreaResult ransomwareArea(const RestorePointCounts& counts) const;
  AreaResult encryptionArea(const RestorePointCounts& counts) const;
  Result<Assessment> inspect(const Context& ctx) const;

  std::shared_ptr<database::Pool> pool_;
  std::string buildVersion_;
  mutable SharedReading<Assessment> reading_;
};

std::shared_ptr<Inspector> NewInspector(std::shared_ptr<database::Pool> pool, std::string buildVersion);

}  // namespace vantrel::security
