// The local backup and restore commands: a repository directory on this host, no control plane.
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "apps/agent/cmd/vantrel-agent/commands.h"
#include "apps/agent/cmd/vantrel-agent/flags.h"
#include "apps/agent/cmd/vantrel-agent/support.h"
#include "core/durations.h"
#include "core/text.h"
#include "core/version.h"
#include "logging/logger.h"
#include "ratelimit/bandwidth.h"
#include "ratelimit/limiter.h"
#include "repository/compression.h"
#include "repository/lock_release.h"
#include "repository/repository.h"
#include "runners/backup_runner.h"
#include "runners/restore_runner.h"

namespace vantrel::agentcmd {

namespace {

// Keeps the opened repository together with the engine built on it; the shared pointer lets the
// engine and the command's LockRelease use the same repository object.
struct OpenedRepository {
  std::shared_ptr<repository::LocalRepository> repo;
  backupengine::Engine engine;
};

// Opens the repository, passing !forWriting to repository::Open, and builds the engine. When the
// keys variable is unset or blank, the store stays null and the engine gets none; otherwise both
// key variables go to buildSecretStore.
Result<OpenedRepository> openRepositoryWithEngine(const Context& ctx, const std::string& path, bool forWriting) {
  auto logger = logging::New(std::cerr, kProgram, "warn", "text");
  VANTREL_ASSIGN_OR_RETURN(auto repo, repository::Open(ctx, path, !forWriting, logger));
  std::shared_ptr<const crypto::SecretStore> store;
  const char* keys = std::getenv(std::string(kKeysVariable).c_str());
  if (keys != nullptr && !TrimSpace(keys).empty()) {
    const char* current = std::getenv(std::string(kCurrentKeyVariable).c_str());
    auto built = buildSecretStore(keys, current == nullptr ? "" : current);
    if (!built) {
      (void)repo->ReleaseLock();
      return Fail(built.error());
    }
    store = *built;
  }
  return OpenedRepository{repo, backupengine::Engine{repo, store, logger.WithComponent("backup-engine")}};
}

Result<std::string> parseCompressionLevel(const std::string& text) {
  // Trimmed and lower-cased, so " FAST " is accepted as "fast"; a blank value means balanced.
  std::string level = AsciiToLower(TrimSpace(text));
  if (level.empty()) return std::string(repository::CompressionLevelBalanced);
  if (repository::IsCompressionLevelName(level)) return level;
  // The message quotes the text as given, not its normalised form.
  return Fail(Error(fmt::format("unbekannte Kompressionsstufe {} (erlaubt: off, fast, balanced, maximum)", Quote(text))));
}

std::string generatedBackupID() {
  // Rendered in UTC with second resolution as backup-YYYYMMDD-HHMMSS, so two backups started
  // within the same second get the same ID unless --id is given.
  std::time_t now = static_cast<std::time_t>(Now().Unix());
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("backup-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Rounded to whole milliseconds before formatting.
std::string roundedDuration(Duration d) { return FormatDuration(RoundDuration(d, std::chrono::milliseconds(1))); }

std::string changeSummary(const runners::BackupRunResult& result) {
  // Empty when the run produced no change set.
  if (!result.Changes) return "";
  const runners::ChangeSet& c = *result.Changes;
  int added = 0, modified = 0, carried = 0, metadata = 0;
  for (const auto& d : c.Decisions) {
    if (d.Kind == runners::kChangeAdded) ++added;
    if (d.Kind == runners::kChangeModified) ++modified;
    if (d.Kind == runners::kChangeMetadataOnly) ++metadata;
    // Counted apart from Kind: every file entry with a parent entry counts as carried over,
    // whatever its Kind.
    if (d.Entry->EntryType == runners::kEntryTypeFile && d.ParentEntry != nullptr) ++carried;
  }
  std::string out = fmt::format(
      "\n  Verglichen mit:  {}\n  Neu:             {}\n  Geändert:        {}\n  Übernommen:      {} Dateien ohne "
      "erneutes Lesen\n  Nur Rechte:      {}\n",
      c.ParentBackupID, added, modified, carried, metadata);
  if (!c.DeletedPaths.empty()) {
    out += fmt::format("  Gelöscht:        {} (nicht mehr im Backup enthalten)\n", c.DeletedPaths.size());
    for (size_t i = 0; i < c.DeletedPaths.size() && i < 10; ++i) {
      out += fmt::format("                   - {}\n", c.DeletedPaths[i]);
    }
    // At most ten deleted paths are listed; with 13, the rest shows as "... und 3 weitere".
    if (c.DeletedPaths.size() > 10) out += fmt::format("                   ... und {} weitere\n", c.DeletedPaths.size() - 10);
  }
  return out;
}

}  // namespace

Status runBackupCommand(const std::vector<std::string>& args) {
  FlagSet flags("backup", std::cerr);
  auto* repositoryPath = flags.String("repository", "", "Pfad des Repositorys");
  auto* path = flags.String("path", "", "Zu sicherndes Verzeichnis");
  auto* id = flags.String("id", "", "Kennung des Backups; leer erzeugt eine aus Zeitstempel");
  auto* name = flags.String("name", "", "Sprechende Bezeichnung der Quelle");
  auto* exclude = flags.String("exclude", "", "Auszuschließende Muster, kommasepariert");
  auto* include = flags.String("include", "", "Einzuschließende Muster, kommasepariert");
  auto* compression = flags.String("compression", std::string(repository::CompressionLevelBalanced),
                                   "Kompression: off, fast, balanced, maximum");
  auto* noEncryption = flags.Bool("no-encryption", false, "Verschlüsselung abschalten (nicht empfohlen)");
  auto* strict = flags.Bool("strict", false, "Bei nicht lesbaren Objekten abbrechen");
  auto* incremental =
      flags.Bool("incremental", false, "Nur Geändertes lesen; unveränderte Objekte aus dem Elternbackup übernehmen");
  auto* parent = flags.String("parent", "", "Kennung des Elternbackups; leer wählt das jüngste Backup derselben Quelle");
  auto* bandwidth =
      flags.String("bandwidth", "", "Lesedurchsatz begrenzen, etwa 50MB oder 400Mbit; leer bedeutet unbegrenzt");
  VANTREL_TRY(flags.Parse(args));

  if (repositoryPath->empty() || path->empty()) return Fail(Error("--repository und --path sind erforderlich"));
  // A parent is only used by incremental runs, so naming one without --incremental is refused.
  if (!parent->empty() && !*incremental) {
    return Fail(Error("--parent ergibt nur zusammen mit --incremental einen Sinn"));
  }
  // Compression, bandwidth and encryption settings are all checked before the repository is
  // opened, so a bad flag fails without touching it.
  VANTREL_ASSIGN_OR_RETURN(std::string level, parseCompressionLevel(*compression));
  VANTREL_ASSIGN_OR_RETURN(int64_t rate, ratelimit::ParseBandwidthLimit(*bandwidth));
  VANTREL_ASSIGN_OR_RETURN(auto limiter, ratelimit::NewLimiter(rate));
  // Encryption is the default: unless --no-encryption is given, the keys variable must hold
  // something other than blanks.
  if (!*noEncryption) {
    const char* keys = std::getenv(std::string(kKeysVariable).c_str());
    if (keys == nullptr || TrimSpace(keys).empty()) {
      return Fail(Error(fmt::format(
          "für ein verschlüsseltes Backup muss {} gesetzt sein.\nEinen Schlüssel erzeugt 'vantrel-admin "
          "generate-key'.\nEin unverschlüsseltes Backup verlangt ausdrücklich --no-encryption",
          kKeysVariable)));
    }
  }
  const std::string backupID = id->empty() ? generatedBackupID() : *id;

  SignalContext signals(Context::Background());
  const Context& ctx = signals.context();
  VANTREL_ASSIGN_OR_RETURN(auto opened, openRepositoryWithEngine(ctx, *repositoryPath, true));
  repository::LockRelease release{opened.repo};

  auto runnerLogger = logging::New(std::cerr, kProgram, "warn", "text").WithComponent("agent-backup");
  // The warning goes to stderr, so it stays visible when stdout is redirected.
  if (*noEncryption) printErr("Hinweis: Dieses Backup wird UNVERSCHLÜSSELT abgelegt.\n");
  printOut(fmt::format("Sichere {} nach {} ...\n\n", *path, *repositoryPath));

  runners::BackupRunOptions options;
  options.BackupID = backupID;
  options.SourcePath = *path;
  options.SourceName = *name;
  options.Discovery.IncludePatterns = splitPatternList(*include);
  options.Discovery.ExcludePatterns = splitPatternList(*exclude);
  options.CompressionLevel = level;
  options.EncryptionEnabled = !*noEncryption;
  options.ParentBackupID = *parent;
  // Each report rewrites the same terminal line: the leading carriage return goes back to its
  // start, and the trailing spaces cover what a longer earlier line left behind. Bytes per second
  // divided by 1048576 gives MiB/s.
  options.Progress = [](backupengine::Progress p) {
    printOut(fmt::format("\r  {} verarbeitet | {:.0f} MiB/s | {} Blöcke neu, {} wiederverwendet   ",
                         formatBytes(p.BytesProcessed), p.ThroughputBytesPerSecond / 1048576, p.ChunksWritten,
                         p.ChunksDeduplicated));
  };
  options.CreatedByVersion = std::string(kVersion);
  options.Limiter = limiter;
  options.Incremental = *incremental;
  options.AbortOnUnreadable = *strict;

  runners::BackupRunner runner{opened.engine, runnerLogger};
  auto result = runner.RunBackup(ctx, options);
  if (!result) {
    // Ends the progress line so the error printed by Main starts on a line of its own.
    printOut("\n");
    return Fail(result.error());
  }
  const auto& r = *result;
  const auto& p = r.Progress;
  // Any backup type other than the two named ones is shown as a full backup.
  std::string type = r.BackupType == "incremental"      ? "Zusatzsicherung"
                     : r.BackupType == "synthetic_full" ? "zusammengesetzte Vollsicherung"
                                                        : "Vollsicherung";
  double savings = 0;
  // For example, 200 MiB processed and 50 MiB written give 75.0 %; nothing processed, or more
  // written than processed, leaves the value at 0.
  if (p.BytesProcessed > 0 && p.BytesWritten <= p.BytesProcessed) {
    savings = static_cast<double>(p.BytesProcessed - p.BytesWritten) / static_cast<double>(p.BytesProcessed) * 100;
  }
  // Blanks 78 columns of the progress line and returns to its start before the summary is printed.
  std::string out = fmt::format("\r{:<78}\r", "");
  out += fmt::format("  Backup:          {}\n  Art:             {}\n  Dateien:         {}\n  Verzeichnisse:   {}\n",
                     r.BackupID, type, r.FilesBackedUp, r.DirectoriesRecorded);
  if (r.SymlinksRecorded > 0) out += fmt::format("  Verweise:        {}\n", r.SymlinksRecorded);
  out += fmt::format("  Verarbeitet:     {}\n  Abgelegt:        {}\n  Ersparnis:       {:.1f} %\n  Dauer:           {}\n"
                     "  Verschlüsselt:   {}\n",
                     formatBytes(p.BytesProcessed), formatBytes(p.BytesWritten), savings, roundedDuration(r.Duration),
                     *noEncryption ? "nein" : "ja");
  // A zero rate adds no bandwidth line.
  if (rate != 0) out += fmt::format("  Bandbreite:      {} (Lesen von der Quelle)\n", ratelimit::FormatBandwidthLimit(rate));
  // Change details appear only for incremental runs, and changeSummary returns nothing when there
  // is no change set.
  if (*incremental) out += changeSummary(r);
  out += fmt::format("\n{}\n", r.Summary());
  // Lists the first ten of all recorded problems, prints the report and then fails, so an
  // incomplete backup ends with status 1.
  if (r.DataLossProblemCount() > 0) {
    out += "\nNicht gesicherte Objekte:\n";
    for (size_t i = 0; i < r.Problems.size() && i < 10; ++i) {
      out += fmt::format("  {}\n    {}\n", r.Problems[i].Path, r.Problems[i].Reason);
    }
    if (r.Problems.size() > 10) out += fmt::format("  ... und {} weitere\n", r.Problems.size() - 10);
    printOut(out);
    return Fail(Error("die sicherung ist unvollständig"));
  }
  printOut(out);
  return Ok();
}

Status runRestoreCommand(const std::vector<std::string>& args) {
  FlagSet flags("restore", std::cerr);
  auto* repositoryPath = flags.String("repository", "", "Pfad des Repositorys");
  auto* id = flags.String("id", "", "Kennung des wiederherzustellenden Backups");
  auto* target = flags.String("target", "", "Zielverzeichnis");
  auto* subtree = flags.String("subtree", "", "Nur diesen Teilbaum wiederherstellen");
  auto* overwrite = flags.Bool("overwrite", false, "Vorhandene Dateien überschreiben");
  auto* noPermissions = flags.Bool("no-permissions", false, "Ursprüngliche Rechte nicht setzen");
  VANTREL_TRY(flags.Parse(args));
  if (repositoryPath->empty() || id->empty() || target->empty()) {
    return Fail(Error("--repository, --id und --target sind erforderlich"));
  }

  SignalContext signals(Context::Background());
  const Context& ctx = signals.context();
  // forWriting is false here, unlike in the backup command.
  VANTREL_ASSIGN_OR_RETURN(auto opened, openRepositoryWithEngine(ctx, *repositoryPath, false));
  repository::LockRelease release{opened.repo};
  auto runnerLogger = logging::New(std::cerr, kProgram, "warn", "text");
  // The warning goes to stderr before anything is restored.
  if (*overwrite) printErr(fmt::format("Achtung: Vorhandene Dateien in {} werden überschrieben.\n\n", *target));
  printOut(fmt::format("Stelle {} nach {} wieder her ...\n\n", *id, *target));

  runners::RestoreRunOptions options;
  options.BackupID = *id;
  options.TargetPath = *target;
  options.PathPrefix = *subtree;
  options.OverwriteExisting = *overwrite;
  // Permissions are restored unless --no-permissions is given.
  options.RestorePermissions = !*noPermissions;
  runners::RestoreRunner runner{opened.engine, runnerLogger};
  // An error from the restore ends the command before any summary is printed.
  VANTREL_ASSIGN_OR_RETURN(auto r, runner.RunRestore(ctx, options));

  std::string out = fmt::format("  Dateien:         {}\n  Verzeichnisse:   {}\n", r.FilesRestored, r.DirectoriesCreated);
  if (r.SymlinksCreated > 0) out += fmt::format("  Verweise:        {}\n", r.SymlinksCreated);
  out += fmt::format("  Zurückgeschrieben: {}\n  Geprüft:         {} Dateien gegen ihre Prüfsumme\n  Dauer:           {}\n",
                     formatBytes(r.BytesRestored), r.VerifiedFiles, roundedDuration(r.Duration));
  out += fmt::format("\n{}\n", r.Summary());
  printOut(out);
  return Ok();
}

}  // namespace vantrel::agentcmd
