/*
 * Runs the quick health check of a repository and derives a capacity verdict from a used
 * percentage. Health checks in a fixed order: the descriptor is reachable, the capacity is
 * measured, the manifests can be listed, and a probe file can be written and removed. The first
 * failing check sets the status and returns at once, so later checks never run. Each exit goes
 * through `finish`, which stamps the latency measured from the steady clock. The capacity verdict
 * is applied last, and only when a capacity is known.
 */
#include "repository/health.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "core/files.h"
#include "core/text.h"
#include "repository/repository.h"

namespace vantrel::repository {

namespace {

constexpr std::string_view kHealthyMessage = "Das Repository ist einsatzbereit.";

// Writes through the same atomic routine as real repository writes, so a failure anywhere in that
// routine counts as not writable. ENOENT on removal is accepted because the probe is gone either
// way.
Status performWriteProbe(const LocalRepository& repo) {
  std::string probe = JoinPath({repo.RootPath(), "metadata", ".health-probe"});
  VANTREL_TRY(repo.writeFileAtomically(probe, "ok\n", 0600));
  if (auto st = repo.files().Remove(probe); !st && st.error().Errno() != ENOENT) {
    return Fail(Errorf("die probedatei konnte nicht entfernt werden: {}", st.error()));
  }
  return Ok();
}

}  // namespace

// Example: 850 used of 1000 gives 85.
double HealthReport::UsedPercentage() const {
  if (CapacityBytes == 0) return 0;
  return static_cast<double>(UsedBytes) / static_cast<double>(CapacityBytes) * 100;
}

// Both bounds are inclusive: exactly 90 is critical and exactly 80 is a warning. Anything below
// 80, negative values included, is healthy with an empty action.
CapacityVerdict evaluateCapacity(double p) {
  if (p >= 90) {
    return {std::string(kHealthCritical),
            "Das Repository ist zu " + FormatFloat(p, 'f', 1) + " % belegt. Bald sind keine Backups mehr möglich.",
            "Aufbewahrungsdauer verkürzen, verwaiste Chunks bereinigen oder Speicher erweitern."};
  }
  if (p >= 80) {
    return {std::string(kHealthWarning), "Das Repository ist zu " + FormatFloat(p, 'f', 1) + " % belegt.",
            "Kapazitätsentwicklung beobachten und Speichererweiterung einplanen."};
  }
  return {std::string(kHealthHealthy), std::string(kHealthyMessage), ""};
}

Result<FilesystemUsage> MeasureFilesystemUsage(const std::string& path) {
  VANTREL_ASSIGN_OR_RETURN(Capacity capacity, diskCapacity(path));
  // Available bytes count only what unprivileged users may take, so reserved blocks show up as
  // used. Example: 100 total and 30 available gives 70 used.
  return FilesystemUsage{.UsedBytes = capacity.TotalBytes - capacity.AvailableBytes, .TotalBytes = capacity.TotalBytes};
}

HealthReport LocalRepository::Health(const Context&) {
  auto started = timeSource().Steady();
  HealthReport report;
  report.CheckedAt = timeSource().Now().UTC();
  report.Status = kHealthHealthy;
  report.Message = kHealthyMessage;

  // `conclude` overwrites all three fields together, so no message from an earlier verdict
  // survives. In `finish`, 2500 µs becomes 2.5 ms.
  auto conclude = [&](std::string_view status, std::string_view message, std::string_view action) {
    report.Status = status;
    report.Message = message;
    report.RecommendedAction = action;
  };
  auto finish = [&] {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeSource().Steady() - started).count();
    report.LatencyMilliseconds = static_cast<double>(micros) / 1000;
    return report;
  };

  struct stat st {};
  if (::stat(descriptorPath().c_str(), &st) != 0) {
    conclude(kHealthCritical, "Das Repository ist nicht erreichbar.",
             "Einbindung des Datenträgers und Zugriffsrechte prüfen.");
    return finish();
  }

  // A failed measurement is only logged. It leaves the three byte fields at 0, so the verdict step
  // at the end is skipped.
  if (auto capacity = diskCapacity(rootPath_); capacity) {
    report.CapacityBytes = capacity->TotalBytes;
    report.FreeBytes = capacity->AvailableBytes;
    report.UsedBytes = capacity->TotalBytes - capacity->AvailableBytes;
  } else {
    logger_.Warn("die kapazität konnte nicht ermittelt werden", {logging::Err(capacity.error())});
  }

  auto ids = ListManifestBackupIDs();
  // On this exit BackupCount stays 0 and the write probe never runs.
  if (!ids) {
    conclude(kHealthDegraded, "Die Backups des Repositorys konnten nicht gelesen werden.",
             "Zugriffsrechte des Manifestverzeichnisses prüfen.");
    return finish();
  }
  report.BackupCount = static_cast<int>(ids->size());

  if (!performWriteProbe(*this)) {
    conclude(kHealthCritical, "Das Repository kann nicht beschrieben werden.",
             "Freien Speicherplatz, Zugriffsrechte und Zustand des Datenträgers prüfen.");
    return finish();
  }

  if (report.CapacityBytes > 0) {
    // A healthy verdict changes nothing, so the default message set at the start stands.
    CapacityVerdict verdict = evaluateCapacity(report.UsedPercentage());
    if (verdict.Status != kHealthHealthy) conclude(verdict.Status, verdict.Message, verdict.RecommendedAction);
  }
  return finish();
}

}  // namespace vantrel::repository
