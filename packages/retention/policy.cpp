/*
 * Decides, for one repository's backups, which a policy keeps and why. Apply validates the policy,
 * sorts a copy of the candidates newest first, and asks collectKeepReasons which positions the
 * keep rules claim. It then walks the list once and gives each backup the first reason that holds,
 * or marks it deletable. The calendar rules cut time in the policy's zone through bucketKeys.
 * Validate and location share lookUpZone, so a name Validate accepts is the one location resolves.
 */
#include "retention/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/field_refusal.h"
#include "core/text.h"

namespace vantrel::retention {

namespace {

// A refusal of the policy's field, named by its JSON key, so that the caller's answer names it.
std::unexpected<Error> refusePolicyField(const Error& err, std::string field, std::string problem,
                                         std::string minimum = {}, std::string maximum = {}) {
  // Returns the unexpected form so callers can return it straight from a Status or Result
  // function; minimum and maximum stay empty for refusals without a range.
  return Fail(RefusingField(err, FieldRefusal{.Field = std::move(field), .Problem = std::move(problem),
                                              .Minimum = std::move(minimum), .Maximum = std::move(maximum)}));
}

constexpr int64_t kSecondsPerDay = 86400;

// The calendar of one completion time in the policy's zone, as the bucket keys of the four rules.
struct BucketKeys {
  int64_t day = 0;    // local days since 1970-01-01
  int64_t week = 0;   // ISO week-numbering year * 100 + week
  int64_t month = 0;  // year * 100 + month
  int64_t year = 0;
};

// Shifts the instant by the zone's offset at that instant, then floors to whole days, so a local
// time of -1 s lands on day -1, not 0.
BucketKeys bucketKeys(const scheduler::Zone& zone, Time t) {
  const int64_t unix = t.Unix();
  const int64_t local = unix + zone.At(unix).offset;
  BucketKeys k;
  k.day = FloorDiv(local, kSecondsPerDay);
  const scheduler::CivilDate civil = scheduler::civilFromDays(k.day);
  k.month = int64_t{civil.year} * 100 + civil.month;
  k.year = civil.year;
  // The ISO week belongs to the year that holds its Thursday.
  const int isoWeekday = civil.weekday == 0 ? 7 : civil.weekday;
  const int64_t thursday = k.day - isoWeekday + 4;
  const int isoYear = scheduler::civilFromDays(thursday).year;
  const int64_t week = (thursday - scheduler::daysFromCivil(isoYear, 1, 1)) / 7 + 1;
  k.week = int64_t{isoYear} * 100 + week;
  return k;
}

// One calendar rule: how many buckets it keeps, which BucketKeys member names the bucket, and its
// reason format, filled with position and count.
struct BucketRule {
  int count;
  int64_t BucketKeys::*key;
  const char* reason;
};

}  // namespace

namespace {

// Entries the host keeps in its zone directory beside the IANA names: "localtime" is the host's
// own zone (it moves with the host's setting), "posixrules" a default for POSIX strings, and
// "posix/" and "right/" copies of the database under other rules for leap seconds.
bool hostZoneEntry(std::string_view name) {
  return name == "localtime" || name == "posixrules" || name.starts_with("posix/") || name.starts_with("right/");
}

// The zone of a non-empty IANA name, or nothing when the database does not know it. "Local" names
// the host's zone in the scheduler, not a zone of the database.
std::optional<scheduler::Zone> lookUpZone(std::string_view name) {
  // These names are refused as if unknown, so a stored policy's day cuts stay tied to a database
  // zone rather than the host's setting.
  if (!scheduler::PlausibleZoneName(name) || name == "Local" || hostZoneEntry(name)) return std::nullopt;
  auto zone = scheduler::location(name);
  if (!zone) return std::nullopt;
  return *zone;
}

}  // namespace

Status Policy::Validate() const {
  // Checks stop at the first failure in a fixed order: name, negative counts, keep_within, zone,
  // and last an empty keep set.
  if (Name.empty()) return refusePolicyField(Errorf("{}: sie hat keinen namen", ErrInvalidPolicy), "name", "missing");
  const std::pair<int, const char*> counts[] = {{KeepLast, "keep_last"},
                                                {KeepDaily, "keep_daily"},
                                                {KeepWeekly, "keep_weekly"},
                                                {KeepMonthly, "keep_monthly"},
                                                {KeepYearly, "keep_yearly"}};
  for (const auto& [value, key] : counts) {
    if (value < 0) {
      return refusePolicyField(Errorf("{}: {} darf nicht negativ sein", ErrInvalidPolicy, key), key, "out_of_range",
                               "0", std::to_string(kLargestKeepCount));
    }
  }
  if (KeepWithin.count() < 0) {
    return refusePolicyField(Errorf("{}: keep_within darf nicht negativ sein", ErrInvalidPolicy), "keep_within",
                             "out_of_range", "0", std::to_string(kLongestKeepWithinSeconds));
  }
  if (!TimeZone.empty() && !lookUpZone(TimeZone)) {
    return refusePolicyField(Errorf("{}: die zeitzone {} ist unbekannt", ErrInvalidPolicy, Quote(TimeZone)),
                             "time_zone", "unknown_value");
  }
  // No field refusal here: no single field is wrong when every keep value is zero.
  if (!keepsAnything()) return Fail(ErrPolicyKeepsNothing);
  return Ok();
}

scheduler::Zone Policy::location() const {
  // An unloadable name falls back to the same default zone as an empty one, so a stored policy
  // still evaluates.
  if (TimeZone.empty()) return scheduler::Zone{};
  return lookUpZone(TimeZone).value_or(scheduler::Zone{});
}

bool Policy::keepsAnything() const {
  return KeepWithin.count() > 0 || KeepLast > 0 || KeepDaily > 0 || KeepWeekly > 0 || KeepMonthly > 0 ||
         KeepYearly > 0;
}

std::string Policy::Describe() const {
  std::vector<std::string> parts;
  if (KeepWithin.count() > 0) parts.push_back("alles juenger als " + formatDuration(KeepWithin));
  if (KeepLast > 0) parts.push_back(fmt::format("die letzten {} Backups", KeepLast));
  if (KeepDaily > 0) parts.push_back(fmt::format("{} Tagesstaende", KeepDaily));
  if (KeepWeekly > 0) parts.push_back(fmt::format("{} Wochenstaende", KeepWeekly));
  if (KeepMonthly > 0) parts.push_back(fmt::format("{} Monatsstaende", KeepMonthly));
  if (KeepYearly > 0) parts.push_back(fmt::format("{} Jahresstaende", KeepYearly));
  if (parts.empty()) return "Diese Regel wuerde nichts behalten.";
  return fmt::format("Behalten werden {}.", fmt::join(parts, ", "));
}

std::string formatDuration(Duration span) {
  // Duration counts nanoseconds, 3.6e12 per hour; both branches truncate, so 400 days reads "1
  // Jahre" and 36 hours "1 Tage".
  const double days = static_cast<double>(span.count()) / 3.6e12 / 24.0;
  if (span >= std::chrono::seconds(31536000)) return fmt::format("{} Jahre", static_cast<int64_t>(days / 365.0));
  if (span >= std::chrono::hours(24)) return fmt::format("{} Tage", static_cast<int64_t>(days));
  return FormatDuration(span);
}

std::vector<std::optional<std::string>> collectKeepReasons(const std::vector<BackupCandidate>& sorted, Time now,
                                                           const Policy& policy) {
  std::vector<std::optional<std::string>> reasons(sorted.size());
  // An unreadable backup may be no restore point at all; counting it would let a rule keep it in
  // place of the readable backups the rule is meant to keep.
  std::vector<size_t> readable;
  readable.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!sorted[i].Unreadable) readable.push_back(i);
  }
  // With fewer readable backups than KeepLast all are kept, and the reason still names the full
  // KeepLast; the max guards callers that skip Validate.
  const size_t lastN = std::min(static_cast<size_t>(std::max(policy.KeepLast, 0)), readable.size());
  for (size_t k = 0; k < lastN; ++k) {
    reasons[readable[k]] = fmt::format("Gehoert zu den letzten {} Backups.", policy.KeepLast);
  }

  if (policy.KeepWithin.count() > 0) {
    const Time cutoff = now.Add(-policy.KeepWithin);
    const std::string reason = fmt::format("Juenger als {}.", formatDuration(policy.KeepWithin));
    for (size_t i : readable) {
      // After is strict, so a backup completed exactly at the cutoff is not kept by this rule; a
      // reason KeepLast already set stays.
      if (!reasons[i] && sorted[i].CompletedAt.After(cutoff)) reasons[i] = reason;
    }
  }

  const BucketRule rules[] = {
      {policy.KeepDaily, &BucketKeys::day, "Juengstes Backup seines Tages ({}/{})"},
      {policy.KeepWeekly, &BucketKeys::week, "Juengstes Backup seiner Woche ({}/{})"},
      {policy.KeepMonthly, &BucketKeys::month, "Juengstes Backup seines Monats ({}/{})"},
      {policy.KeepYearly, &BucketKeys::year, "Juengstes Backup seines Jahres ({}/{})"},
  };
  if (std::none_of(std::begin(rules), std::end(rules), [](const BucketRule& r) { return r.count > 0; })) {
    return reasons;
  }
  // Keys are computed once and only as far as some rule walks.
  const scheduler::Zone zone = policy.location();
  std::vector<BucketKeys> keys;
  keys.reserve(sorted.size());
  // Fills keys in position order up to i, unreadable positions included, so each key is computed
  // at most once across all four rules.
  auto keyAt = [&](size_t i) -> const BucketKeys& {
    while (keys.size() <= i) keys.push_back(bucketKeys(zone, sorted[keys.size()].CompletedAt));
    return keys[i];
  };
  for (const BucketRule& rule : rules) {
    if (rule.count <= 0) continue;
    std::unordered_set<int64_t> seen;
    int k = 0;
    for (size_t i : readable) {
      // Newest first, so the first backup met in a bucket is its newest. A backup already kept
      // still uses a slot: KeepDaily 2 over Mon 10:00, Mon 08:00 and Sun 20:00 counts Mon 10:00 as
      // 1/2, skips Mon 08:00 and gives Sun 20:00 "2/2".
      if (k >= rule.count) break;
      const int64_t key = keyAt(i).*(rule.key);
      if (!seen.insert(key).second) continue;
      ++k;
      // fmt::runtime because the format comes from the table, not a literal the compiler checks;
      // the first rule to reach a backup names it.
      if (!reasons[i]) reasons[i] = fmt::format(fmt::runtime(rule.reason), k, rule.count);
    }
  }
  return reasons;
}

Result<Plan> Apply(const std::vector<BackupCandidate>& candidates, Time now, const Policy& policy) {
  VANTREL_TRY(policy.Validate());
  Plan plan;
  plan.PolicyName = policy.Name;
  plan.EvaluatedAt = now.UTC();
  plan.Decisions.reserve(candidates.size());

  // The stable sort keeps equal completion times in input order, which decides which of two ties a
  // counting rule takes.
  std::vector<BackupCandidate> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), [](const BackupCandidate& a, const BackupCandidate& b) {
    return a.CompletedAt.After(b.CompletedAt);
  });
  std::vector<std::optional<std::string>> reasons = collectKeepReasons(sorted, now, policy);

  for (size_t i = 0; i < sorted.size(); ++i) {
    BackupCandidate& c = sorted[i];
    // BackupID is moved out of the private copy; c's other fields are still read below.
    Decision d{.BackupID = std::move(c.BackupID), .CompletedAt = c.CompletedAt, .Keep = true, .Reason = {},
               .Protected = false};
    // Branch order is precedence: a legal hold or protection is reported, and counted as
    // protected, only when no keep rule or younger backup already keeps it.
    if (c.Unreadable) {
      d.Reason = std::string(kReasonUnreadable);
      plan.KeptCount++;
    } else if (reasons[i]) {
      d.Reason = std::move(*reasons[i]);
      plan.KeptCount++;
    } else if (c.IsIncrementalParent) {
      d.Reason = "Auf diesem Backup baut ein juengeres auf.";
      plan.KeptCount++;
    } else if (c.LegalHold) {
      d.Protected = true;
      d.Reason = "Fuer Beweiszwecke gehalten.";
      plan.KeptCount++;
      plan.ProtectedCount++;
    } else if (c.ImmutableUntil && now.Before(*c.ImmutableUntil)) {
      d.Protected = true;
      d.Reason = fmt::format("Waere faellig, steht aber bis {} unter Aufbewahrungsschutz.",
                             FormatRFC3339(*c.ImmutableUntil));
      plan.KeptCount++;
      plan.ProtectedCount++;
    } else if (c.InUse) {
      d.Reason = std::string(kReasonInUse);
      plan.KeptCount++;
    } else if (c.AwaitingRecord) {
      d.Reason = std::string(kReasonAwaitingRecord);
      plan.KeptCount++;
    } else {
      d.Keep = false;
      d.Reason = "Keine Haltevorgabe der Regel trifft auf dieses Backup zu.";
      plan.DeletableCount++;
      plan.ReclaimableBytes += c.SizeBytes;
    }
    plan.Decisions.push_back(std::move(d));
  }
  return plan;
}

std::string Plan::Summary() const {
  // Example: 3 deletable of 10, 7 kept, 2 protected gives "3 von 10 Backups werden geloescht, 7
  // bleiben." followed by the protection sentence.
  if (DeletableCount > 0) {
    std::string s = fmt::format("{} von {} Backups werden geloescht, {} bleiben.", DeletableCount, Decisions.size(),
                                KeptCount);
    if (ProtectedCount > 0) {
      s += fmt::format(" Weitere {} waeren faellig, stehen aber unter Aufbewahrungsschutz.", ProtectedCount);
    }
    return s;
  }
  if (ProtectedCount > 0) {
    return fmt::format("Kein Backup wird geloescht. {} stehen unter Aufbewahrungsschutz.", ProtectedCount);
  }
  return "Kein Backup wird geloescht.";
}

std::vector<std::string> Plan::DeletableBackupIDs() const {
  std::vector<std::string> ids;
  // The IDs come out newest first, in decision order.
  for (const Decision& d : Decisions) {
    if (!d.Keep) ids.push_back(d.BackupID);
  }
  return ids;
}

}  // namespace vantrel::retention
