// Retention policies and their plans: which backups of one repository a set of keep rules keeps,
// and why. Everything here is a pure function of its arguments and may run on any thread; the
// enforcer (enforcer.h) feeds it the repository's backups, the store (store.h) keeps policies.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "retention/errors.h"
#include "scheduler/zone.h"

namespace vantrel::retention {

// The largest values a policy holds: KeepWithin counts nanoseconds in a signed 64-bit integer, the
// counts are 32-bit. Refusals of a keep field name these with the least value, 0.
inline constexpr int64_t kLongestKeepWithinSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
inline constexpr int64_t kLargestKeepCount = std::numeric_limits<int32_t>::max();

struct Policy {
  std::string Name{};
  Duration KeepWithin{0};  // keep every backup younger than this
  int KeepLast = 0;
  int KeepDaily = 0;
  int KeepWeekly = 0;   // ISO 8601 weeks
  int KeepMonthly = 0;
  int KeepYearly = 0;
  std::string TimeZone{};  // IANA name in which days, weeks, months and years are cut; empty: UTC

  // The first failure, or nothing when the policy can be applied. A refused field is named by its
  // JSON key (core/field_refusal.h).
  Status Validate() const;
  // The zone of TimeZone; UTC when it is empty or cannot be loaded.
  scheduler::Zone location() const;
  bool keepsAnything() const;
  // German sentence naming what the policy keeps (the zone is not mentioned).
  std::string Describe() const;
};

// One backup as the plan sees it.
struct BackupCandidate {
  std::string BackupID{};  // identifier inside the repository
  Time CompletedAt{};
  int64_t SizeBytes = 0;
  std::optional<Time> ImmutableUntil{};
  bool LegalHold = false;
  bool IsIncrementalParent = false;  // a younger backup builds on this one
  // Its manifest or protection could not be read: it is kept, but it is no restore point that a
  // keep rule may count on, so the next readable backups fill the rules.
  bool Unreadable = false;
  // A queued or running restore or verification reads it: it is kept while that job is active.
  bool InUse = false;
  // An agent task may still record it (the task runs, or its late result is still taken): it is
  // kept until then, so that no record comes after its deletion.
  bool AwaitingRecord = false;
};

// The reasons of backups that stay for what the policy cannot judge.
inline constexpr std::string_view kReasonUnreadable =
    "Manifest oder Schutzlage dieses Backups liessen sich nicht lesen. Es bleibt erhalten, zaehlt aber fuer "
    "keine Haltevorgabe der Regel.";
inline constexpr std::string_view kReasonInUse =
    "Ein wartender oder laufender Wiederherstellungs- oder Pruefauftrag liest dieses Backup. Es bleibt bis zum "
    "Ende dieses Auftrags erhalten.";
inline constexpr std::string_view kReasonAwaitingRecord =
    "Ein Agent hat dieses Backup geschrieben oder schreibt es noch, und sein Ergebnis steht aus. Es bleibt erhalten, "
    "bis das Ergebnis vermerkt ist oder nicht mehr angenommen wird.";

struct Decision {
  std::string BackupID{};
  Time CompletedAt{};
  bool Keep = false;
  std::string Reason{};      // German sentence
  bool Protected = false;  // kept only because of a legal hold or an unexpired protection
};

// Decisions newest first; KeptCount + DeletableCount is the number of decisions, KeptCount
// includes the protected ones, ReclaimableBytes is an upper bound (shared chunks stay).
struct Plan {
  std::string PolicyName{};
  std::vector<Decision> Decisions{};
  int KeptCount = 0;
  int DeletableCount = 0;
  int ProtectedCount = 0;
  int64_t ReclaimableBytes = 0;
  Time EvaluatedAt{};  // UTC

  std::string Summary() const;
  std::vector<std::string> DeletableBackupIDs() const;
};

// German span text: whole years from 365 days, whole days from 24 hours, else the duration text.
std::string formatDuration(Duration span);

// The plan of the policy over the candidates at now. The caller's list is left as it is.
Result<Plan> Apply(const std::vector<BackupCandidate>& candidates, Time now, const Policy& policy);

// Positions of the sorted candidates that a keep rule keeps, with the reason; exposed for tests.
// Unreadable candidates take no position: the rules are filled from the readable ones.
std::vector<std::optional<std::string>> collectKeepReasons(const std::vector<BackupCandidate>& sorted, Time now,
                                                           const Policy& policy);

}  // namespace vantrel::retention
