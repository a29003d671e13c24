/*
 * Judges whether one backup changed in a way typical of mass encryption by comparing it with
 * earlier completed backups of the same chain. AssessBackup loads the backup's signal columns and
 * chain, then loads up to kHistoryLimit earlier undeleted completed backups, newest first.
 * buildAssessment evaluates five numeric signals against median and absolute-deviation baselines,
 * plus one signal for new file extensions. finalizeLevel turns the number of unusual signals into
 * a level with summary and recommendation. Runs without collected signals never serve as
 * comparison.
 */
#include "ransomware/detector.h"
#include "ransomware/detector_json.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "database/errors.h"

namespace vantrel::ransomware {

namespace {

// The bucket under which backup execution sums the rarer extensions: never a new extension.
constexpr std::string_view kOtherExtensions = "(weitere)";
// Five numeric signals plus the extension signal; used only in the summary text.
constexpr int kSignalCount = 6;

// Expects sorted input and returns 0 for an empty vector. {1,3,5,7} gives (3+5)/2 = 4, and {1,3,5}
// gives 3.
double medianOf(const std::vector<double>& sorted) {
  size_t n = sorted.size();
  if (n == 0) return 0;
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

SignalResult evaluateSignal(std::string_view name, std::string_view label, const std::vector<double>& history,
                            double observed, double minimumIncrease) {
  return SignalResult{.name = std::string(name),
                      .label = std::string(label),
                      .deviation = EvaluateDeviation(observed, BuildBaseline(history), minimumIncrease),
                      .detail = {}};
}

// Counts extensions of the assessed run that none of the comparable runs contained, and weighs
// them by the share of objects they cover.
SignalResult evaluateExtensionSignal(const std::vector<const backupSignals*>& comparable,
                                     const backupSignals& assessed) {
  SignalResult result{.name = std::string(SignalNewExtensions), .label = "Neue Dateiendungen", .deviation = {}, .detail = {}};
  int64_t comparableCount = static_cast<int64_t>(comparable.size());
  // Below the minimum run count the signal stays not unusual, because without history every
  // extension would look new.
  if (comparableCount < kMinimumComparableRuns) {
    result.deviation.explanation =
        fmt::format("Es liegen erst {} von {} noetigen Laeufen vor. Ohne Vergleich waere jede Endung neu.",
                    comparableCount, kMinimumComparableRuns);
    return result;
  }
  // known is the union of all extensions seen in any comparable run.
  std::map<std::string, bool> known;
  for (const backupSignals* run : comparable) {
    for (const auto& [extension, count] : run->ExtensionDistribution) known[extension] = true;
  }
  int64_t newExtensions = 0;
  int64_t newObjects = 0;
  int64_t allObjects = 0;
  std::vector<std::string> names;
  for (const auto& [extension, count] : assessed.ExtensionDistribution) {
    allObjects += count;
    // The summing bucket still counts toward allObjects but never as a new extension.
    if (extension == kOtherExtensions || known.contains(extension)) continue;
    ++newExtensions;
    newObjects += count;
    // At most five names are quoted; because the map is ordered, these are the alphabetically
    // first new extensions.
    if (names.size() < 5) names.push_back(extension);
  }
  result.deviation.observed_value = static_cast<double>(newExtensions);
  result.deviation.baseline.sample_count = comparableCount;
  if (newExtensions == 0) {
    result.deviation.explanation = "Es sind keine neuen Dateiendungen aufgetaucht.";
    return result;
  }
  // 3 new extensions covering 300 of 1000 objects give 30 percent, which reaches the 25 percent
  // mark. A run with no objects yields 0 instead of dividing by zero.
  double share = allObjects < 1 ? 0 : static_cast<double>(newObjects) * 100 / static_cast<double>(allObjects);
  result.deviation.is_unusual = share >= 25;
  result.deviation.explanation = fmt::format("{} neue Dateiendungen ([{}]) betreffen {:.0f} Prozent der Objekte.",
                                             newExtensions, fmt::join(names, " "), share);
  result.detail = fmt::format("{} Objekte mit bisher unbekannter Endung", newObjects);
  return result;
}

// The checks run in priority order: a run without signals, then too little history, then the
// unusual count. Two or more unusual signals mean high, none means none, and exactly one means
// elevated.
void finalizeLevel(Assessment& a, const backupSignals& assessed) {
  if (!assessed.HasSignals) {
    a.level = LevelUnknown;
    a.summary = "Fuer diesen Lauf wurden keine Signale erhoben.";
    a.recommendation =
        "Backups aus der Zeit vor der Einfuehrung der Erkennung tragen die noetigen Kennzahlen nicht. Ab dem "
        "naechsten Lauf steht die Bewertung zur Verfuegung.";
  } else if (a.comparable_run_count < kMinimumComparableRuns) {
    a.level = LevelUnknown;
    a.summary = fmt::format("Es liegen erst {} von {} noetigen Vergleichslaeufen vor.", a.comparable_run_count,
                            kMinimumComparableRuns);
    a.recommendation =
        "Die Erkennung braucht einen Basiswert. Nach weiteren Laeufen steht er zur Verfuegung; bis dahin gibt es "
        "keine Aussage — und keine geratene Schwelle.";
  } else if (a.unusual_signal_count >= 2) {
    a.level = LevelHigh;
    a.summary = fmt::format(
        "{} von {} Signalen sind auffaellig. Dieses Muster hinterlaesst massenhafte Verschluesselung — ein grosses "
        "Update oder ein Umzug des Datenbestands aber auch.",
        a.unusual_signal_count, kSignalCount);
    a.recommendation =
        "Pruefen Sie die Quelle, **bevor** Sie aeltere Wiederherstellungspunkte loeschen oder eine "
        "Aufbewahrungsregel anwenden. Die Anlage unternimmt von sich aus nichts.";
  } else if (a.unusual_signal_count == 0) {
    a.level = LevelNone;
    a.summary = "Der Lauf entspricht dem ueblichen Verlauf.";
    a.recommendation = "Keine Handlung noetig.";
  } else {
    a.level = LevelElevated;
    a.summary = fmt::format("{} Signal weicht vom ueblichen Verlauf ab.", a.unusual_signal_count);
    a.recommendation =
        "Ein einzelnes auffaelliges Signal hat viele harmlose Ursachen. Sehen Sie nach, ob die Aenderung "
        "erklaerbar ist. Die Anlage unternimmt von sich aus nichts.";
  }
}

// Whatever entries of the stored object decode as whole numbers; a malformed column never fails
// the assessment.
std::map<std::string, int64_t> decodeExtensionDistribution(const std::optional<std::string>& text) {
  // Anything other than a JSON object yields an empty map, and non-numeric entries, or numbers
  // AsInt64 rejects, are skipped.
  std::map<std::string, int64_t> out;
  if (!text || text->empty()) return out;
  auto value = json::Parse(*text);
  if (!value || value->kind() != json::Value::Kind::kObject) return out;
  for (const auto& [key, count] : value->AsObject()) {
    if (count.kind() != json::Value::Kind::kNumber) continue;
    if (auto n = count.AsInt64()) out[key] = *n;
  }
  return out;
}

// The signal columns shared by both queries, in scan order.
constexpr std::string_view kSignalColumns =
    "b.id, b.backup_id_in_repository, b.completed_at, COALESCE(b.unique_bytes, 0), COALESCE(b.logical_bytes, 0), "
    "b.changed_file_count, b.deleted_file_count, b.incompressible_chunks, b.new_chunk_count, "
    "b.extension_distribution::text";

// Reads the ten kSignalColumns starting at offset. A NULL new_chunk_count marks a run without
// signals, while other NULL counters read as 0.
Status scanSignals(const database::Row& row, int offset, backupSignals& s) {
  std::optional<Time> completed;
  std::optional<int64_t> changed, deleted, incompressible, newChunks;
  std::optional<std::string> extensions;
  VANTREL_TRY(row.ScanColumn(offset + 0, s.BackupID));
  VANTREL_TRY(row.ScanColumn(offset + 1, s.BackupName));
  VANTREL_TRY(row.ScanColumn(offset + 2, completed));
  VANTREL_TRY(row.ScanColumn(offset + 3, s.UniqueBytes));
  VANTREL_TRY(row.ScanColumn(offset + 4, s.LogicalBytes));
  VANTREL_TRY(row.ScanColumn(offset + 5, changed));
  VANTREL_TRY(row.ScanColumn(offset + 6, deleted));
  VANTREL_TRY(row.ScanColumn(offset + 7, incompressible));
  VANTREL_TRY(row.ScanColumn(offset + 8, newChunks));
  VANTREL_TRY(row.ScanColumn(offset + 9, extensions));
  s.CompletedAt = completed.value_or(Time());
  s.ChangedFileCount = changed.value_or(0);
  s.DeletedFileCount = deleted.value_or(0);
  s.IncompressibleChunks = incompressible.value_or(0);
  s.NewChunkCount = newChunks.value_or(0);
  s.HasSignals = newChunks.has_value();
  s.ExtensionDistribution = decodeExtensionDistribution(extensions);
  return Ok();
}

}  // namespace

// Percentage of new chunks that were incompressible: 30 of 120 gives 25. No new chunks gives 0.
double backupSignals::incompressibleShare() const {
  if (NewChunkCount <= 0) return 0;
  return static_cast<double>(IncompressibleChunks) * 100 / static_cast<double>(NewChunkCount);
}

// Uses only the first kHistoryLimit values, which callers supply newest first. For {10,12,14,100},
// the median is 13 and the sorted deviations are {1,1,3,87}, so the absolute deviation is 2; the
// outlier barely moves either.
Baseline BuildBaseline(const std::vector<double>& values) {
  Baseline b;
  if (values.empty()) return b;
  std::vector<double> taken(values.begin(), values.begin() + std::min<size_t>(values.size(), kHistoryLimit));
  std::sort(taken.begin(), taken.end());
  b.sample_count = static_cast<int64_t>(taken.size());
  b.median = medianOf(taken);
  std::vector<double> deviations;
  deviations.reserve(taken.size());
  for (double v : taken) deviations.push_back(std::fabs(v - b.median));
  std::sort(deviations.begin(), deviations.end());
  b.absolute_deviation = medianOf(deviations);
  b.minimum = taken.front();
  b.maximum = taken.back();
  return b;
}

// Only a rise above the median can be unusual, and only if the rise reaches minimumIncrease. With
// median 100, deviation 10 and observed 160, the increase of 60 gives a factor of 6 and a relative
// rise of 0.6, so it is unusual. An observed 140 gives factor 4 but relative 0.4, so it is not.
DeviationResult EvaluateDeviation(double observed, const Baseline& baseline, double minimumIncrease) {
  DeviationResult r{.observed_value = observed, .baseline = baseline, .is_unusual = false, .deviation_factor = 0,
                    .explanation = {}};
  if (!baseline.IsUsable()) {
    r.explanation = fmt::format(
        "Es liegen erst {} von {} noetigen Laeufen vor. Ohne Basiswert gibt es keine Aussage — eine geratene "
        "Schwelle waere schlechter als keine.",
        baseline.sample_count, kMinimumComparableRuns);
    return r;
  }
  if (observed <= baseline.median) {
    r.explanation = fmt::format("Der Wert liegt bei {:.1f} und damit nicht ueber dem ueblichen Stand von {:.1f}.",
                                observed, baseline.median);
    return r;
  }
  double increase = observed - baseline.median;
  if (increase < minimumIncrease) {
    r.explanation = fmt::format(
        "Der Wert stieg von {:.1f} auf {:.1f}. Der Zuwachs von {:.1f} bleibt unter der Untergrenze von {:.1f}, ab "
        "der diese Groesse etwas aussagt.",
        baseline.median, observed, increase, minimumIncrease);
    return r;
  }
  // The divisor is at least 1, so a zero median does not divide by zero: median 0 and observed 30
  // give a relative rise of 30.
  double relative = increase / std::max(baseline.median, 1.0);
  // With zero spread, as when the middle values are all equal, the factor is undefined and only
  // the relative rise of at least 50 percent decides.
  if (baseline.absolute_deviation <= 0) {
    r.is_unusual = relative >= 0.5;
    r.explanation = fmt::format("Bisher lag der Wert stets bei {:.1f}, jetzt bei {:.1f} ({:.0f} Prozent mehr).",
                                baseline.median, observed, relative * 100);
    return r;
  }
  r.deviation_factor = increase / baseline.absolute_deviation;
  r.is_unusual = r.deviation_factor >= 3 && relative >= 0.5;
  r.explanation = fmt::format(
      "Der Wert liegt bei {:.1f}, ueblich sind {:.1f} ({:.1f}-fache der ueblichen Schwankung, {:.0f} Prozent mehr).",
      observed, baseline.median, r.deviation_factor, relative * 100);
  return r;
}

Assessment buildAssessment(const backupSignals& assessed, const std::vector<backupSignals>& history) {
  Assessment a;
  a.backup_id = assessed.BackupID;
  a.backup_name = assessed.BackupName;
  a.source_name = assessed.SourceName;
  a.completed_at = assessed.CompletedAt;
  a.level = LevelNone;

  // comparable points into history, which must outlive every use below.
  std::vector<const backupSignals*> comparable;
  for (const backupSignals& run : history) {
    if (run.HasSignals) comparable.push_back(&run);
  }
  a.comparable_run_count = static_cast<int64_t>(comparable.size());

  auto collectValues = [&](const std::function<double(const backupSignals&)>& valueOf) {
    std::vector<double> values;
    values.reserve(comparable.size());
    for (const backupSignals* run : comparable) values.push_back(valueOf(*run));
    return values;
  };
  struct Numeric {
    std::string_view name;
    std::string_view label;
    std::function<double(const backupSignals&)> valueOf;
    double minimumIncrease;
  };
  // Minimum increases are in each signal's unit: 104857600 bytes is 100 MiB, and 10 for the
  // incompressible share means percentage points.
  const Numeric numeric[] = {
      {SignalChangedBytes, "Neu abgelegte Datenmenge",
       [](const backupSignals& s) { return static_cast<double>(s.UniqueBytes); }, 104857600},
      {SignalChangedFiles, "Geaenderte Objekte",
       [](const backupSignals& s) { return static_cast<double>(s.ChangedFileCount); }, 20},
      {SignalDeletedFiles, "Verschwundene Objekte",
       [](const backupSignals& s) { return static_cast<double>(s.DeletedFileCount); }, 20},
      {SignalIncompressibleShare, "Anteil nicht verkleinerbarer Bloecke",
       [](const backupSignals& s) { return s.incompressibleShare(); }, 10},
      {SignalBackupSize, "Groesse des Laufs",
       [](const backupSignals& s) { return static_cast<double>(s.LogicalBytes); }, 104857600},
  };
  // The order of this table, followed by the extension signal, is the order of a.signals.
  for (const Numeric& signal : numeric) {
    a.signals.push_back(evaluateSignal(signal.name, signal.label, collectValues(signal.valueOf),
                                       signal.valueOf(assessed), signal.minimumIncrease));
  }
  a.signals.push_back(evaluateExtensionSignal(comparable, assessed));
  for (const SignalResult& s : a.signals) {
    if (s.deviation.is_unusual) ++a.unusual_signal_count;
  }
  finalizeLevel(a, assessed);
  return a;
}

// The LEFT JOINs keep backups without a job run, and their source name reads as empty. A NULL
// chain becomes UUID(), which loadChainHistory treats as having no history.
Result<std::pair<backupSignals, UUID>> Detector::loadBackupSignals(const Context& ctx, const UUID& backupID) const {
  auto row = pool_->QueryRow(ctx,
                             fmt::format("SELECT {}, COALESCE(j.name, ''), b.chain_id FROM backups b "
                                         "LEFT JOIN backup_job_runs r ON r.id = b.job_run_id "
                                         "LEFT JOIN backup_jobs j ON j.id = r.job_id WHERE b.id = $1",
                                         kSignalColumns),
                             backupID);
  backupSignals s;
  std::optional<UUID> chain;
  // A failed query becomes the status, so the later scans are skipped and the single error message
  // reports it.
  Status st = row ? scanSignals(*row, 0, s) : Status(Fail(row.error()));
  if (st) st = row->ScanColumn(10, s.SourceName);
  if (st) st = row->ScanColumn(11, chain);
  if (!st) return Fail(Errorf("die signale konnten nicht gelesen werden: {}", st.error()));
  return std::make_pair(std::move(s), chain.value_or(UUID()));
}

Result<std::vector<backupSignals>> Detector::loadChainHistory(const Context& ctx, const UUID& chainID,
                                                              const Time& completedBefore) const {
  std::vector<backupSignals> history;
  // Without a chain there is nothing to compare with; without a completion time nothing lies
  // strictly before it.
  if (chainID == UUID() || completedBefore.IsZero()) return history;
  // The strict "<" keeps the assessed backup out of its own history, and newest-first ordering
  // with the limit matches the cut in BuildBaseline.
  auto rows = pool_->Query(ctx,
                           fmt::format("SELECT {} FROM backups b WHERE b.chain_id = $1 AND b.status = 'complete' "
                                       "AND b.deleted_at IS NULL AND b.completed_at < $2 "
                                       "ORDER BY b.completed_at DESC LIMIT $3",
                                       kSignalColumns),
                           chainID, completedBefore, static_cast<int64_t>(kHistoryLimit));
  if (!rows) return Fail(Errorf("die vergleichslaeufe konnten nicht gelesen werden: {}", rows.error()));
  history.reserve(rows->size());
  for (database::Row row : *rows) {
    backupSignals s;
    if (auto st = scanSignals(row, 0, s); !st) {
      return Fail(Errorf("ein vergleichslauf konnte nicht gelesen werden: {}", st.error()));
    }
    history.push_back(std::move(s));
  }
  return history;
}

// The history is loaded relative to the assessed backup's own completion time and chain, so the
// assessment can be repeated later with the same comparison set, unless backups are deleted.
Result<Assessment> Detector::AssessBackup(const Context& ctx, const UUID& backupID) const {
  VANTREL_ASSIGN_OR_RETURN(auto loaded, loadBackupSignals(ctx, backupID));
  auto& [assessed, chain] = loaded;
  VANTREL_ASSIGN_OR_RETURN(auto history, loadChainHistory(ctx, chain, assessed.CompletedAt));
  return buildAssessment(assessed, history);
}

std::shared_ptr<Detector> NewDetector(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<Detector>(std::move(pool));
}

}  // namespace vantrel::ransomware
