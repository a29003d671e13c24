/*
 * Scores how surely a backup can be restored from a set of facts, each fact turned into a weighted
 * input that records its earned points, whether it was measured at all, and a German explanation.
 * CalculateScore first classifies the backup, then calls the five time- and objective-based
 * scorers, adds five simpler inputs in a fixed order, and sums them into a percentage. A corrupted
 * or failed backup gets a zero total and percentage, but its inputs keep their own points.
 * IsTrustworthy, Summary and MissingMeasurements only read the finished score. formatAge renders
 * every age and objective in the explanations.
 */
#include "verification/assurance.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace vantrel::verification {

namespace {

// One day, used as the freshness steps, the verification and restore-test limits, and formatAge's
// threshold for switching to days.
constexpr Duration kDay = std::chrono::hours(24);

std::string printRounded(double v, std::string_view unit) {
  // printf rounds an exact half to the even neighbour, as the texts need.
  char buf[64];
  // For example, 2.5 prints as "2" and 1.5 as "2", so 150 seconds becomes "2 Minuten".
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return fmt::format("{} {}", buf, unit);
}

ScoreInput input(std::string_view name, int weight, int earned, bool known, std::string explanation) {
  return ScoreInput{.Name = std::string(name),
                    .Weight = weight,
                    .EarnedPoints = earned,
                    .IsKnown = known,
                    .Explanation = std::move(explanation)};
}

// The checks run in precedence order, so a corrupted backup is "corrupted" even if its run also
// failed. A restore test of any age makes the backup "recoverable", whether or not it was ever
// verified.
std::string classify(const AssuranceFacts& f) {
  if (f.Corrupted) return std::string(kClassCorrupted);
  if (!f.BackupSucceeded) return std::string(kClassFailed);
  if (f.LastRestoreTestAt) return std::string(kClassRecoverable);
  if (f.LastVerifiedAt) return std::string(kClassVerified);
  return std::string(kClassSuccessful);
}

}  // namespace

std::string DescribeClassification(std::string_view c) {
  if (c == kClassFailed) return "Der Sicherungslauf wurde nicht abgeschlossen. Es gibt kein verwendbares Backup.";
  if (c == kClassCorrupted) return "Eine Pruefung hat Beschaedigungen gefunden. Dieses Backup ist nicht vertrauenswuerdig.";
  if (c == kClassSuccessful) {
    return "Der Sicherungslauf ist abgeschlossen. Ob sich die Daten zurueckholen lassen, wurde nicht geprueft.";
  }
  if (c == kClassVerified) return "Die Bloecke sind vorhanden und unbeschaedigt. Eine Wiederherstellung wurde nicht erprobt.";
  if (c == kClassRecoverable) {
    return "Das Backup wurde zurueckgeschrieben und gegen das Original verglichen. Es ist nachweislich "
           "wiederherstellbar.";
  }
  // Any text that matches none of the five classes falls through to this sentence.
  return "Der Zustand dieses Backups ist unbekannt.";
}

// The unit is chosen by thresholds: at least a day gives days, at least an hour gives hours, under
// a minute gives seconds, and anything else gives minutes. The unit word never changes, so 30
// hours gives 1.25, which prints as "1 Tage".
std::string formatAge(Duration d) {
  using std::chrono::duration;
  const double hours = duration<double, std::ratio<3600>>(d).count();
  if (d >= kDay) return printRounded(hours / 24.0, "Tage");
  if (d >= std::chrono::hours(1)) return printRounded(hours, "Stunden");
  // A negative duration is also below one minute, so -5 s prints as "-5 Sekunden".
  if (d < std::chrono::minutes(1)) return printRounded(duration<double>(d).count(), "Sekunden");
  return printRounded(duration<double, std::ratio<60>>(d).count(), "Minuten");
}

// Weight 15. With no completion time the input is unknown. Otherwise the age is matched against
// inclusive limits: up to 1 day earns 15, up to 3 days earns 9, up to 7 days earns 4, and anything
// older earns 0 but still counts as known.
ScoreInput scoreFreshness(Time now, const AssuranceFacts& f) {
  constexpr std::string_view name = "Aktualitaet";
  if (!f.CompletedAt) return input(name, 15, 0, false, "Das Backup wurde nie abgeschlossen.");
  // A completion time later than now gives a negative age, which passes the first step and earns
  // the full 15.
  const Duration age = now.Sub(*f.CompletedAt);
  struct Step {
    Duration maximum;
    double factor;
  };
  // The steps are tried in ascending order and the first limit that holds wins, so a given age
  // earns one factor only.
  for (const Step& s : {Step{kDay, 1.0}, Step{3 * kDay, 0.6}, Step{7 * kDay, 0.3}}) {
    if (age <= s.maximum) {
      // 15 x 0.6 is 8.999... in binary; the small nudge keeps the table's 9.
      const int points = static_cast<int>(15 * s.factor + 1e-9);
      return input(name, 15, points, true, fmt::format("Das Backup ist {} alt.", formatAge(age)));
    }
  }
  return input(name, 15, 0, true, fmt::format("Das Backup ist {} alt und damit veraltet.", formatAge(age)));
}

// Weight 20. Corruption is checked before the missing date, so a corrupted backup scores a known 0
// even if it was never verified. A check up to 30 days old, inclusive, earns 20; an older one
// earns 6.
ScoreInput scoreVerification(Time now, const AssuranceFacts& f) {
  constexpr std::string_view name = "Integritaetspruefung";
  if (f.Corrupted) return input(name, 20, 0, true, "Die Pruefung fand Beschaedigungen oder fehlende Bloecke.");
  if (!f.LastVerifiedAt) return input(name, 20, 0, false, "Dieses Backup wurde nie auf Integritaet geprueft.");
  const Duration age = now.Sub(*f.LastVerifiedAt);
  if (age <= 30 * kDay) return input(name, 20, 20, true, fmt::format("Vor {} geprueft, ohne Beanstandung.", formatAge(age)));
  return input(name, 20, 6, true,
               fmt::format("Die letzte Pruefung liegt {} zurueck und sagt wenig ueber heute.", formatAge(age)));
}

// Weight 25. Corruption voids any earlier test. A test up to 90 days old, inclusive, earns 25; an
// older one earns 8, so 100 days gives 8.
ScoreInput scoreRestoreTest(Time now, const AssuranceFacts& f) {
  constexpr std::string_view name = "Wiederherstellungstest";
  if (f.Corrupted) {
    return input(name, 25, 0, true,
                 "Ein frueherer Test zaehlt nicht mehr: Seither wurden Beschaedigungen gefunden. Der Test muss "
                 "wiederholt werden.");
  }
  if (!f.LastRestoreTestAt) {
    return input(name, 25, 0, false,
                 "Es wurde nie erprobt, ob sich dieses Backup zurueckholen laesst. Alles Uebrige sind Indizien.");
  }
  const Duration age = now.Sub(*f.LastRestoreTestAt);
  if (age <= 90 * kDay) {
    return input(name, 25, 25, true, fmt::format("Vor {} erfolgreich zurueckgeschrieben und verglichen.", formatAge(age)));
  }
  return input(name, 25, 8, true, fmt::format("Der letzte Test liegt {} zurueck.", formatAge(age)));
}

// Weight 10. An objective of zero or less counts as not set and is tested before the completion
// time. An age equal to the objective still earns 10; any larger age earns a known 0.
ScoreInput scoreRecoveryPoint(Time now, const AssuranceFacts& f) {
  constexpr std::string_view name = "Wiederherstellungspunkt";
  if (f.RecoveryPointObjective <= Duration::zero()) {
    return input(name, 10, 0, false, "Fuer diesen Auftrag ist kein Wiederherstellungspunkt festgelegt.");
  }
  if (!f.CompletedAt) {
    return input(name, 10, 0, false,
                 "Ohne abgeschlossenes Backup laesst sich der Wiederherstellungspunkt nicht beurteilen.");
  }
  const Duration age = now.Sub(*f.CompletedAt);
  if (age <= f.RecoveryPointObjective) {
    return input(name, 10, 10, true,
                 fmt::format("Eingehalten: {} alt bei einer Vorgabe von {}.", formatAge(age),
                             formatAge(f.RecoveryPointObjective)));
  }
  return input(name, 10, 0, true,
               fmt::format("VERLETZT: {} alt bei einer Vorgabe von {}.", formatAge(age),
                           formatAge(f.RecoveryPointObjective)));
}

// Does not depend on now. Both the objective and the measured duration must be positive to be
// known; a measurement equal to the objective earns 10.
ScoreInput scoreRecoveryTime(const AssuranceFacts& f) {
  constexpr std::string_view name = "Wiederherstellungsdauer";
  if (f.RecoveryTimeObjective <= Duration::zero()) {
    return input(name, 10, 0, false, "Fuer diesen Auftrag ist keine Wiederherstellungsdauer festgelegt.");
  }
  if (f.MeasuredRestoreDuration <= Duration::zero()) {
    return input(name, 10, 0, false,
                 "Es wurde nie gemessen, wie lange eine Wiederherstellung dauert. Die Vorgabe ist eine "
                 "Absichtserklaerung.");
  }
  if (f.MeasuredRestoreDuration <= f.RecoveryTimeObjective) {
    return input(name, 10, 10, true,
                 fmt::format("Gemessen {} bei einer Vorgabe von {}.", formatAge(f.MeasuredRestoreDuration),
                             formatAge(f.RecoveryTimeObjective)));
  }
  return input(name, 10, 0, true,
               fmt::format("VERLETZT: gemessen {} bei einer Vorgabe von {}.", formatAge(f.MeasuredRestoreDuration),
                           formatAge(f.RecoveryTimeObjective)));
}

AssuranceScore CalculateScore(Time now, const AssuranceFacts& f) {
  AssuranceScore s;
  s.Classification = classify(f);
  // The order is fixed, and callers index into it (0 freshness, 2 restore test, 7 encryption, 8
  // repository). The weights add up to 15+20+25+10+10+5+5+5+3+2 = 100. The last input and the
  // second-site input do not depend on the facts.
  s.Inputs = {
      scoreFreshness(now, f),
      scoreVerification(now, f),
      scoreRestoreTest(now, f),
      scoreRecoveryPoint(now, f),
      scoreRecoveryTime(f),
      f.Immutable ? input("Unveraenderlichkeit", 5, 5, true, "Das Backup unterliegt einer Aufbewahrungspflicht.")
                  : input("Unveraenderlichkeit", 5, 0, true, "Dieses Backup ist nicht gegen Loeschung geschuetzt."),
      input("Zweiter Standort", 5, 0, true, "Es gibt keine Kopie an einem zweiten Ort. Ein Brand vernichtet beides."),
      f.Encrypted ? input("Verschluesselung", 5, 5, true, "Das Backup ist verschluesselt.")
                  : input("Verschluesselung", 5, 0, true, "Dieses Backup ist unverschluesselt abgelegt."),
      f.RepositoryHealthy ? input("Repository-Zustand", 3, 3, true, "Das Repository ist einwandfrei.")
                          : input("Repository-Zustand", 3, 0, true, "Das Repository meldet einen auffaelligen Zustand."),
      input("Auffaelligkeiten", 2, 2, true, "Keine Auffaelligkeiten."),
  };
  // An unknown input adds its weight to the maximum but no points, so each unmeasured input lowers
  // the percentage.
  for (const ScoreInput& in : s.Inputs) {
    s.TotalPoints += in.EarnedPoints;
    s.MaximumPoints += in.Weight;
    if (!in.IsKnown) ++s.UnknownInputCount;
  }
  // Integer division truncates, so 73 of 100 gives 73. The guard avoids dividing by zero.
  if (s.MaximumPoints > 0) s.Percentage = s.TotalPoints * 100 / s.MaximumPoints;
  // This runs after the sums, so MaximumPoints and the per-input points are left as they were.
  if (s.Classification == kClassCorrupted || s.Classification == kClassFailed) {
    s.TotalPoints = 0;
    s.Percentage = 0;
  }
  s.CalculatedAt = now;
  return s;
}

bool AssuranceScore::IsTrustworthy() const {
  // Up to three unmeasured inputs are tolerated; four make the score untrustworthy even for a
  // successful backup.
  return Classification != kClassCorrupted && Classification != kClassFailed && UnknownInputCount <= 3;
}

std::string AssuranceScore::Summary() const {
  if (Classification == kClassCorrupted) {
    return "0 % — eine Pruefung hat Beschaedigungen gefunden. Dieses Backup ist unbrauchbar, bis der Befund "
           "ausgeraeumt ist.";
  }
  if (Classification == kClassFailed) {
    return "0 % — der Sicherungslauf ist gescheitert. Es gibt nichts, worauf man sich verlassen koennte.";
  }
  if (!IsTrustworthy()) {
    // The denominator is the size of Inputs, so with the ten inputs this reads "4 von 10".
    return fmt::format("{} % — aber {} von {} Groessen wurden nie gemessen. Die Zahl ist eine Vermutung, keine Aussage.",
                       Percentage, UnknownInputCount, Inputs.size());
  }
  return fmt::format("{} % ({})", Percentage, Classification);
}

std::vector<std::string> AssuranceScore::MissingMeasurements() const {
  std::vector<std::string> names;
  for (const ScoreInput& in : Inputs) {
    if (!in.IsKnown) names.push_back(in.Name);
  }
  // Sorted by byte order of the names, not by input order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantrel::verification
