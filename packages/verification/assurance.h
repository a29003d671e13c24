// The assurance score: how surely a backup can be restored, as ten weighted inputs of 100 points
// in all. An input that was never measured earns nothing and is named, never counted as a good
// or a bad measurement. Everything here is pure; the store reads the facts and keeps the last
// percentage at the backup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/time.h"

namespace vantrel::verification {

// Classification texts.
inline constexpr std::string_view kClassFailed = "failed";
inline constexpr std::string_view kClassCorrupted = "corrupted";
inline constexpr std::string_view kClassSuccessful = "successful";
inline constexpr std::string_view kClassVerified = "verified";
inline constexpr std::string_view kClassRecoverable = "recoverable";

// The German sentence of a class.
std::string DescribeClassification(std::string_view classification);

struct ScoreInput {
  std::string Name;
  int Weight = 0;
  int EarnedPoints = 0;
  bool IsKnown = false;
  std::string Explanation;
};

struct AssuranceScore {
  int TotalPoints = 0;
  int MaximumPoints = 0;
  int Percentage = 0;
  std::string Classification;
  std::vector<ScoreInput> Inputs;
  int UnknownInputCount = 0;
  Time CalculatedAt;

  bool IsTrustworthy() const;
  std::string Summary() const;
  std::vector<std::string> MissingMeasurements() const;
};

struct AssuranceFacts {
  bool BackupSucceeded = false;
  std::optional<Time> CompletedAt;
  std::optional<Time> LastVerifiedAt;
  bool Corrupted = false;
  std::optional<Time> LastRestoreTestAt;
  bool Encrypted = false;
  bool Immutable = false;
  bool RepositoryHealthy = false;
  Duration RecoveryPointObjective{0};
  Duration RecoveryTimeObjective{0};
  Duration MeasuredRestoreDuration{0};
};

AssuranceScore CalculateScore(Time now, const AssuranceFacts& facts);

ScoreInput scoreFreshness(Time now, const AssuranceFacts& facts);
ScoreInput scoreVerification(Time now, const AssuranceFacts& facts);
ScoreInput scoreRestoreTest(Time now, const AssuranceFacts& facts);
ScoreInput scoreRecoveryPoint(Time now, const AssuranceFacts& facts);
ScoreInput scoreRecoveryTime(const AssuranceFacts& facts);
// "3 Tage", "2 Stunden", "2 Minuten", "59 Sekunden"; a negative duration falls into seconds.
std::string formatAge(Duration d);

}  // namespace vantrel::verification
