#include "jobs/job.h"

#include <fmt/format.h>

#include "core/text.h"

namespace vantrel::jobs {

bool IsSupportedSourceType(std::string_view type) {
  return type == SourceTypeFilesystem || type == SourceTypeProxmoxVM || type == SourceTypeProxmoxContainer ||
         type == SourceTypeWindowsSystem || type == SourceTypeLinuxSystem;
}

std::string JobSource::SourceReference() const { return SourceType + ":" + SourceID; }

std::string formatDurationForHumans(Duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  if (d >= std::chrono::hours(24)) return FormatFloat(seconds / 86400.0, 'f', 0) + " Tage";
  if (d < std::chrono::hours(1)) return FormatFloat(seconds / 60.0, 'f', 0) + " Minuten";
  return FormatFloat(seconds / 3600.0, 'f', 0) + " Stunden";
}

Status validateObjectives(const Job& job) {
  Duration rpo = job.RecoveryPointObjective;
  if (rpo <= Duration::zero()) return Ok();
  if (job.Schedule.ScheduleType == scheduler::ScheduleTypeManual) {
    return Fail(Errorf("{}: ein zeitplan auf anforderung kann keinen wiederherstellungspunkt von {} einhalten",
                       ErrInvalidJob, FormatDuration(rpo)));
  }
  const Time reference = Time::FromCivil(2026, 6, 1);
  auto first = job.Schedule.NextRun(reference);
  if (!first) return Ok();
  auto second = job.Schedule.NextRun(*first);
  if (!second) return Ok();
  Duration gap = second->Sub(*first);
  if (rpo < gap) {
    return Fail(Errorf("{}: der zeitplan läuft nur alle {} und kann den geforderten wiederherstellungspunkt von {} "
                       "nicht einhalten",
                       ErrInvalidJob, formatDurationForHumans(gap), formatDurationForHumans(rpo)));
  }
  return Ok();
}

Status Job::Validate() const {
  std::string_view name = TrimSpace(Name);
  if (name.empty()) return Fail(Errorf("{}: der auftrag braucht einen namen", ErrInvalidJob));
  if (!NameWithinLimit(name)) {
    return Fail(Errorf("{}: der name darf höchstens {} zeichen lang sein", ErrInvalidJob, kMaximumNameLength));
  }
  if (RepositoryID.IsNil()) return Fail(Errorf("{}: der auftrag braucht ein ziel-repository", ErrInvalidJob));
  if (Sources.empty()) return Fail(Errorf("{}: der auftrag braucht mindestens eine quelle", ErrInvalidJob));
  for (size_t i = 0; i < Sources.size(); ++i) {
    const JobSource& s = Sources[i];
    if (!IsSupportedSourceType(s.SourceType)) {
      return Fail(Errorf("{}: die quellart {} der {}. quelle ist unbekannt", ErrInvalidJob, Quote(s.SourceType), i + 1));
    }
    if (TrimSpace(s.SourceID).empty()) return Fail(Errorf("{}: die {}. quelle hat keine kennung", ErrInvalidJob, i + 1));
    for (size_t j = 0; j < i; ++j) {
      if (Sources[j].SourceType == s.SourceType && Sources[j].SourceID == s.SourceID) {
        return Fail(Errorf("{}: die quelle {} kommt mehrfach vor", ErrInvalidJob, s.SourceID));
      }
    }
  }
  if (!scheduler::IsValid(Priority)) {
    return Fail(Errorf("{}: die dringlichkeit {} ist unbekannt", ErrInvalidJob, Quote(Priority)));
  }
  // The schedule's and the policy's errors travel as text only: the result is an invalid job.
  if (auto st = Schedule.Validate(); !st) return Fail(Errorf("{}: {}", ErrInvalidJob, st.error().Message()));
  if (MaximumConcurrency < 1) {
    return Fail(Errorf("{}: es muss mindestens ein gleichzeitiger lauf zugelassen sein", ErrInvalidJob));
  }
  if (BandwidthLimitBytesPerSecond < 0) {
    return Fail(Errorf("{}: die bandbreitengrenze darf nicht negativ sein", ErrInvalidJob));
  }
  if (auto st = RetryPolicy.Validate(); !st) return Fail(Errorf("{}: {}", ErrInvalidJob, st.error().Message()));
  if (!ID.IsNil()) {
    for (const UUID& dep : DependsOnJobIDs) {
      if (dep == ID) return Fail(Errorf("{}: der auftrag hängt von sich selbst ab", ErrInvalidJob));
    }
  }
  return validateObjectives(*this);
}

}  // namespace vantrel::jobs
