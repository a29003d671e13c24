/*
 * Checks a backup job before it is stored. Job::Validate applies its rules in a fixed order and
 * stops at the first that fails, returning an error wrapped in ErrInvalidJob that carries a
 * FieldRefusal naming the offending JSON key. Its last rule, validateObjectives, weighs the
 * declared recovery point objective against the gap between two consecutive scheduled runs.
 * formatDurationForHumans renders those durations in the refusal text.
 */
#include "jobs/job.h"

#include <fmt/format.h>

#include <limits>

#include "core/field_refusal.h"
#include "core/text.h"

namespace vantrel::jobs {

namespace {

// A refusal of the job's field, named by its JSON key, so that the caller's answer names it.
std::unexpected<Error> refuseJobField(const Error& err, std::string field, std::string problem,
                                      std::string minimum = {}, std::string maximum = {}) {
  return Fail(RefusingField(err, FieldRefusal{.Field = std::move(field), .Problem = std::move(problem),
                                              .Minimum = std::move(minimum), .Maximum = std::move(maximum)}));
}

}  // namespace

// Plain string equality, so a differently cased spelling such as Filesystem is unsupported.
bool IsSupportedSourceType(std::string_view type) {
  return type == SourceTypeFilesystem || type == SourceTypeProxmoxVM || type == SourceTypeProxmoxContainer ||
         type == SourceTypeWindowsSystem || type == SourceTypeLinuxSystem;
}

std::string JobSource::SourceReference() const { return SourceType + ":" + SourceID; }

std::string formatDurationForHumans(Duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  // Each branch rounds to a whole unit: 30 hours is 1.25 days and reads 1 Tage, 45 minutes reads
  // 45 Minuten, and 5 hours reads 5 Stunden.
  if (d >= std::chrono::hours(24)) return FormatFloat(seconds / 86400.0, 'f', 0) + " Tage";
  if (d < std::chrono::hours(1)) return FormatFloat(seconds / 60.0, 'f', 0) + " Minuten";
  return FormatFloat(seconds / 3600.0, 'f', 0) + " Stunden";
}

Status validateObjectives(const Job& job) {
  Duration rpo = job.RecoveryPointObjective;
  // A zero or negative objective counts as none declared and is not checked.
  if (rpo <= Duration::zero()) return Ok();
  // A manual schedule has no runs to measure, so any positive objective is refused.
  if (job.Schedule.ScheduleType == scheduler::ScheduleTypeManual) {
    return refuseJobField(
        Errorf("{}: ein zeitplan auf anforderung kann keinen wiederherstellungspunkt von {} einhalten", ErrInvalidJob,
               FormatDuration(rpo)),
        "rpo", "invalid_value");
  }
  // A fixed reference time keeps the result independent of the clock; only the first gap after it
  // is measured.
  const Time reference = Time::FromCivil(2026, 6, 1);
  auto first = job.Schedule.NextRun(reference);
  // A schedule yielding fewer than two runs gives no gap and passes.
  if (!first) return Ok();
  auto second = job.Schedule.NextRun(*first);
  if (!second) return Ok();
  Duration gap = second->Sub(*first);
  // A daily schedule gives a 24 hour gap: an objective of 12 hours is refused, while one of 24
  // hours passes because equality is allowed.
  if (rpo < gap) {
    return refuseJobField(
        Errorf("{}: der zeitplan läuft nur alle {} und kann den geforderten wiederherstellungspunkt von {} "
               "nicht einhalten",
               ErrInvalidJob, formatDurationForHumans(gap), formatDurationForHumans(rpo)),
        "rpo", "invalid_value");
  }
  return Ok();
}

Status Job::Validate() const {
  // Only the checks use the trimmed name; CreateJob stores Name as given.
  std::string_view name = TrimSpace(Name);
  if (name.empty()) {
    return refuseJobField(Errorf("{}: der auftrag braucht einen namen", ErrInvalidJob), "name", "missing");
  }
  if (!NameWithinLimit(name)) {
    return refuseJobField(
        Errorf("{}: der name darf höchstens {} zeichen lang sein", ErrInvalidJob, kMaximumNameLength), "name",
        "too_long");
  }
  if (RepositoryID.IsNil()) {
    return refuseJobField(Errorf("{}: der auftrag braucht ein ziel-repository", ErrInvalidJob), "repository_id",
                          "missing");
  }
  if (Sources.empty()) {
    return refuseJobField(Errorf("{}: der auftrag braucht mindestens eine quelle", ErrInvalidJob), "sources",
                          "missing");
  }
  for (size_t i = 0; i < Sources.size(); ++i) {
    const JobSource& s = Sources[i];
    const std::string at = fmt::format("sources[{}].", i);
    if (!IsSupportedSourceType(s.SourceType)) {
      return refuseJobField(
          Errorf("{}: die quellart {} der {}. quelle ist unbekannt", ErrInvalidJob, Quote(s.SourceType), i + 1),
          at + "source_type", "unknown_value");
    }
    if (TrimSpace(s.SourceID).empty()) {
      return refuseJobField(Errorf("{}: die {}. quelle hat keine kennung", ErrInvalidJob, i + 1), at + "source_id",
                            "missing");
    }
    // Each source is compared with every earlier one, and a repeat needs the same type and the
    // same id, so one id under two types is allowed.
    for (size_t j = 0; j < i; ++j) {
      if (Sources[j].SourceType == s.SourceType && Sources[j].SourceID == s.SourceID) {
        return refuseJobField(Errorf("{}: die quelle {} kommt mehrfach vor", ErrInvalidJob, s.SourceID),
                              at + "source_id", "invalid_value");
      }
    }
  }
  if (!scheduler::IsValid(Priority)) {
    return refuseJobField(Errorf("{}: die dringlichkeit {} ist unbekannt", ErrInvalidJob, Quote(Priority)), "priority",
                          "unknown_value");
  }
  // The schedule's and the policy's errors travel as text only: the result is an invalid job. What
  // the schedule says about its field goes along, below the job's "schedule".
  if (auto st = Schedule.Validate(); !st) {
    Error err = Errorf("{}: {}", ErrInvalidJob, st.error().Message());
    const FieldRefusal* what = st.error().As<FieldRefusal>();
    if (what == nullptr) return Fail(err);
    FieldRefusal inJob = *what;
    // A refusal the schedule makes of its field F is reported as schedule.F, matching the nesting
    // of the job's JSON keys.
    inJob.Field = "schedule." + inJob.Field;
    return Fail(RefusingField(err, std::move(inJob)));
  }
  // The refusal reports the accepted range, from 1 to the largest int.
  if (MaximumConcurrency < 1) {
    return refuseJobField(Errorf("{}: es muss mindestens ein gleichzeitiger lauf zugelassen sein", ErrInvalidJob),
                          "max_concurrency", "out_of_range", "1",
                          std::to_string(std::numeric_limits<decltype(MaximumConcurrency)>::max()));
  }
  if (BandwidthLimitBytesPerSecond < 0) {
    return refuseJobField(Errorf("{}: die bandbreitengrenze darf nicht negativ sein", ErrInvalidJob),
                          "bandwidth_limit_bps", "out_of_range", "0",
                          std::to_string(std::numeric_limits<decltype(BandwidthLimitBytesPerSecond)>::max()));
  }
  if (auto st = RetryPolicy.Validate(); !st) {
    return refuseJobField(Errorf("{}: {}", ErrInvalidJob, st.error().Message()), "retry_policy", "invalid_value");
  }
  // A nil ID means the job is not yet inserted, so no dependency can name it; self-reference is
  // therefore checked only for stored jobs.
  if (!ID.IsNil()) {
    for (const UUID& dep : DependsOnJobIDs) {
      if (dep == ID) {
        return refuseJobField(Errorf("{}: der auftrag hängt von sich selbst ab", ErrInvalidJob), "depends_on_job_ids",
                              "invalid_value");
      }
    }
  }
  // The objective check runs last, after the schedule is already known to be valid.
  return validateObjectives(*this);
}

}  // namespace vantrel::jobs
