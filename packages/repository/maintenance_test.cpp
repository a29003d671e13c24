// Health, integrity scan and pruning.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "repository/health.h"
#include "repository/maintenance_test_support.h"
#include "repository/scan.h"

namespace vantrel::repository {
namespace {

using namespace testing;

// The one background context every repository call here uses; the cancellation test derives its
// own cancelled context from it.
const Context kMaintenanceCtx = Context::Background();
// Every fake clock starts at this instant. The clock does not advance, so report timestamps and
// the scan report's file name in the empty-repository test all come from this value.
const Time kMaintenanceStart = Time::FromCivil(2024, 5, 1, 10, 15, 0);

// Each fixture owns a fresh repository directory with one writable instance already open. Members
// initialise in declaration order, so dir, clock and path must stay above repo, because open()
// reads path and clock.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kMaintenanceStart);
  std::string path = NewRepositoryDir(dir);
  std::shared_ptr<LocalRepository> repo = open(false);

  // Opens another instance on the same directory with the shared fake clock. Passing a
  // FaultyFileSystem as files lets a test inject errno failures into chosen operations.
  std::shared_ptr<LocalRepository> open(bool readOnly, std::shared_ptr<FileSystem> files = {}) {
    return MustOpen(path, OpenOptions{.ReadOnly = readOnly, .Logger = {}, .TimeSource = clock, .Files = files});
  }
  // Where the chunk for this plaintext is stored, found from its identifier. Tests use it to
  // delete a chunk or to check that it survived pruning.
  std::string chunkFile(std::string_view plaintext) { return *repo->chunkPath(computeChunkIdentifier(plaintext)); }
  // A chunk stored outside any session, as an uncommitted session leaves it.
  std::string storeOrphan(std::string_view plaintext) {
    RawChunk chunk = MakeRawChunk(plaintext);
    // Writes through the repository itself, not through a BeginBackup writer, so no manifest will
    // ever reference the chunk.
    auto stored = repo->WriteTransformedChunk(kMaintenanceCtx, chunk.id, chunk.stored);
    // A failed store is reported but does not stop the test; the path is still returned, and later
    // Exists checks then fail instead.
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().Message());
    return *repo->chunkPath(chunk.id);
  }
  // Report file names from the verification directory, sorted. The error_code overload turns a
  // missing directory into an empty list instead of an exception, which the cancelled-scan test
  // relies on.
  std::vector<std::string> scanReportFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(JoinPath({path, "verification"}), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Predicts the byte counts that scan and prune report from the stored files' sizes. A failed stat
// is flagged but still returns the zeroed size.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_size;
}

// ---- health ----

TEST(HealthTest, AReadyRepositoryOpenedReadOnly) {
  Fixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  CommitBackup(*f.repo, "b2", {"b"});
  // Health runs on a second, read-only instance while the fixture's writable one stays open.
  HealthReport report = f.open(true)->Health(kMaintenanceCtx);

  // The verdict depends on how full the test machine's disk is.
  EXPECT_EQ(report.Status, evaluateCapacity(report.UsedPercentage()).Status) << report.Message;
  EXPECT_EQ(report.BackupCount, 2);
  EXPECT_GT(report.CapacityBytes, 0);
  // Used and free bytes split the capacity exactly, with nothing left over.
  EXPECT_EQ(report.UsedBytes + report.FreeBytes, report.CapacityBytes);
  // CheckedAt comes from the fake clock, not the wall clock.
  EXPECT_EQ(report.CheckedAt, kMaintenanceStart);
  EXPECT_GE(report.LatencyMilliseconds, 0);
  // Health must leave the metadata directory as it found it: neither its probe file nor any temp
  // file may remain.
  EXPECT_FALSE(Exists(JoinPath({f.path, "metadata", ".health-probe"})));
  EXPECT_TRUE(TempFilesBelow(JoinPath({f.path, "metadata"})).empty());
}

TEST(HealthTest, ProblemsBecomeStatuses) {
  {
    SCOPED_TRACE("descriptor gone");
    Fixture f;
    // With the descriptor gone the repository counts as unreachable. The report is critical, and
    // both counts stay at zero because nothing further is measured.
    ASSERT_EQ(::unlink(f.repo->descriptorPath().c_str()), 0);
    HealthReport report = f.repo->Health(kMaintenanceCtx);
    EXPECT_EQ(report.Status, "critical");
    EXPECT_EQ(report.Message, "Das Repository ist nicht erreichbar.");
    EXPECT_EQ(report.RecommendedAction, "Einbindung des Datenträgers und Zugriffsrechte prüfen.");
    EXPECT_EQ(report.BackupCount, 0);
    EXPECT_EQ(report.CapacityBytes, 0);
  }
  {
    SCOPED_TRACE("manifests not listable");
    Fixture f;
    std::filesystem::remove_all(JoinPath({f.path, "manifests"}));
    // A regular file now sits where the manifests directory was, so listing backups fails while
    // the disk can still be measured. That yields degraded rather than critical, and the capacity
    // is still filled in.
    WriteAll(JoinPath({f.path, "manifests"}), "kein verzeichnis");
    HealthReport report = f.repo->Health(kMaintenanceCtx);
    EXPECT_EQ(report.Status, "degraded");
    EXPECT_EQ(report.Message, "Die Backups des Repositorys konnten nicht gelesen werden.");
    EXPECT_EQ(report.RecommendedAction, "Zugriffsrechte des Manifestverzeichnisses prüfen.");
    EXPECT_GT(report.CapacityBytes, 0);
  }
  {
    SCOPED_TRACE("disk full");
    Fixture f;
    CommitBackup(*f.repo, "b1", {"a"});
    auto files = std::make_shared<FaultyFileSystem>();
    files->fault = [](std::string_view op, const std::string& path) -> std::optional<int> {
      // Only writes below metadata fail, with ENOSPC; reads still work. The backup count is
      // therefore still 1 while the status is critical.
      if (op == "write" && path.find("/metadata/") != std::string::npos) return ENOSPC;
      return std::nullopt;
    };
    HealthReport report = f.open(true, files)->Health(kMaintenanceCtx);
    EXPECT_EQ(report.Status, "critical");
    EXPECT_EQ(report.Message, "Das Repository kann nicht beschrieben werden.");
    EXPECT_EQ(report.RecommendedAction, "Freien Speicherplatz, Zugriffsrechte und Zustand des Datenträgers prüfen.");
    EXPECT_EQ(report.BackupCount, 1);
    // A failed write must not leave its temp file behind.
    EXPECT_TRUE(TempFilesBelow(JoinPath({f.path, "metadata"})).empty());
  }
}

TEST(HealthTest, CapacityThresholds) {
  struct Case {
    double percent;
    std::string status;
    std::string message;
  };
  // Thresholds: below 80 is healthy, 80 up to below 90 is warning, 90 and above is critical. The
  // message rounds to one decimal, so 99.96 prints as 100.0 while the status stays critical.
  const std::vector<Case> cases = {
      {0, "healthy", "Das Repository ist einsatzbereit."},
      {79.9, "healthy", "Das Repository ist einsatzbereit."},
      {80, "warning", "Das Repository ist zu 80.0 % belegt."},
      {85, "warning", "Das Repository ist zu 85.0 % belegt."},
      {90, "critical", "Das Repository ist zu 90.0 % belegt. Bald sind keine Backups mehr möglich."},
      {99.96, "critical", "Das Repository ist zu 100.0 % belegt. Bald sind keine Backups mehr möglich."},
  };
  for (const Case& c : cases) {
    CapacityVerdict v = evaluateCapacity(c.percent);
    EXPECT_EQ(v.Status, c.status) << c.percent;
    EXPECT_EQ(v.Message, c.message) << c.percent;
    // A recommended action is expected exactly when the verdict is not healthy.
    EXPECT_EQ(v.RecommendedAction.empty(), c.status == "healthy") << c.percent;
  }
  // A default report has zero capacity and yields 0 percent rather than dividing by zero.
  EXPECT_EQ(HealthReport{}.UsedPercentage(), 0);
  HealthReport half;
  half.CapacityBytes = 200;
  half.UsedBytes = 170;
  // 170 used of 200 gives 170 / 200 × 100 = 85.
  EXPECT_DOUBLE_EQ(half.UsedPercentage(), 85);
}

TEST(MeasureFilesystemUsageTest, UsedAndTotalOrTheError) {
  TempDir dir;
  auto usage = MeasureFilesystemUsage(dir.path());
  ASSERT_TRUE(usage.has_value()) << usage.error().Message();
  EXPECT_GT(usage->TotalBytes, 0);
  EXPECT_GE(usage->UsedBytes, 0);
  EXPECT_LE(usage->UsedBytes, usage->TotalBytes);
  // A path that does not exist gives an error, never zero figures.
  auto missing = MeasureFilesystemUsage(dir / "fehlt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("die kapazität konnte nicht ermittelt werden: "));
}

// ---- scan ----

TEST(ScanTest, EmptyRepository) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>(kMaintenanceStart);
  std::string path = NewRepositoryDir(dir);
  // Even with no chunks directory at all, the scan succeeds and reports zero counts.
  std::filesystem::remove_all(JoinPath({path, "chunks"}));
  auto repo = MustOpen(path, OpenOptions{.ReadOnly = true, .Logger = {}, .TimeSource = clock, .Files = {}});

  // true asks for chunk contents to be verified, which the report records as
  // verified_chunk_contents true.
  auto report = repo->Scan(kMaintenanceCtx, true, nullptr);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(report->BackupsChecked, 0);
  EXPECT_EQ(report->ChunksChecked, 0);
  EXPECT_EQ(report->OrphanedChunks, 0);
  EXPECT_TRUE(report->Findings.empty());
  EXPECT_TRUE(report->IsHealthy());
  EXPECT_EQ(report->Summary(), "Alle 0 Backups sind vollständig; 0 Chunks geprüft.");

  // Written even by a read-only instance, named after the start time.
  std::string file = JoinPath({path, "verification", "scan-20240501-101500.json"});
  std::string text = ReadAll(file);
  // Expected exact text: two-space indentation and a trailing newline. started_at and completed_at
  // are equal because the fake clock never moves.
  EXPECT_EQ(text, R"({
  "repository_id": ")" + repo->Descriptor().RepositoryID + R"(",
  "started_at": "2024-05-01T10:15:00Z",
  "completed_at": "2024-05-01T10:15:00Z",
  "verified_chunk_contents": true,
  "backups_checked": 0,
  "backups_healthy": 0,
  "chunks_checked": 0,
  "bytes_checked": 0,
  "missing_chunks": 0,
  "corrupted_chunks": 0,
  "orphaned_chunks": 0,
  "findings": []
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The report file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Pruning needs a writable instance; with no chunks directory it finds nothing to remove.
  auto writable = MustOpen(path);
  auto pruned = writable->PruneOrphanedChunks(kMaintenanceCtx, false);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  EXPECT_EQ(pruned->Chunks, 0);
  EXPECT_EQ(pruned->Bytes, 0);
}

TEST(ScanTest, AMissingChunkSharedByThreeBackupsIsOneFindingAndAffectsAll) {
  Fixture f;
  // Committed out of order. Each backup holds the shared chunk plus one chunk of its own, four
  // distinct chunks in all.
  for (std::string id : {"b3", "b1", "b2"}) CommitBackup(*f.repo, id, {"gemeinsam", "nur " + id});
  std::string shared = computeChunkIdentifier("gemeinsam");
  ASSERT_EQ(::unlink(f.chunkFile("gemeinsam").c_str()), 0);

  std::vector<std::vector<int64_t>> calls;
  // false means a presence-only scan. The callback receives backups done, backups in total, chunks
  // so far and bytes so far.
  auto report = f.repo->Scan(kMaintenanceCtx, false, [&](int done, int total, int64_t chunks, int64_t bytes) {
    calls.push_back({done, total, chunks, bytes});
  });
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(report->BackupsChecked, 3);
  EXPECT_EQ(report->BackupsHealthy, 0);
  EXPECT_EQ(report->MissingChunks, 1);
  // Four distinct chunks with one missing leave three counted as checked. Bytes stay 0 because a
  // presence scan reads no contents.
  EXPECT_EQ(report->ChunksChecked, 3);
  EXPECT_EQ(report->BytesChecked, 0);
  // Sorted by identifier, even though the backups were committed as b3, b1, b2.
  EXPECT_EQ(report->AffectedBackupIDs, (std::vector<std::string>{"b1", "b2", "b3"}));
  ASSERT_EQ(report->Findings.size(), 1u);
  const ScanFinding& finding = report->Findings[0];
  EXPECT_EQ(finding.Severity, "critical");
  // One finding covers all three backups, and it names the first backup in sorted order.
  EXPECT_EQ(finding.BackupID, "b1");
  EXPECT_EQ(finding.ChunkIdentifier, shared);
  EXPECT_EQ(finding.Message, "Der benötigte Chunk fehlt im Repository (" + shared + ").");
  EXPECT_EQ(finding.RecommendedAction, "Betroffenes Backup erneut erstellen; eine Wiederherstellung ist unvollständig.");
  EXPECT_FALSE(report->IsHealthy());
  EXPECT_EQ(report->Summary(),
            "3 von 3 Backups sind NICHT vollständig wiederherstellbar (1 Chunks fehlen, 0 sind beschädigt).");
  // One progress call per backup; the running chunk count rises by the one present chunk each
  // backup adds.
  EXPECT_EQ(calls, (std::vector<std::vector<int64_t>>{{1, 3, 1, 0}, {2, 3, 2, 0}, {3, 3, 3, 0}}));
}

TEST(ScanTest, AFlippedByteIsFoundByTheContentCheckAndByReading) {
  Fixture f;
  Manifest m = CommitBackup(*f.repo, "b1", {"erster block", "zweiter block"});
  // The second chunk of the manifest's only entry.
  const ChunkReference& damaged = (*m.Entries)[0].Chunks[1];
  std::string file = *f.repo->chunkPath(damaged.ID.Text());
  std::string bytes = ReadAll(file);
  // Flips one bit in the middle of the stored file. The chmod makes the file writable so that
  // WriteAll can overwrite it.
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  WriteAll(file, bytes);

  // A presence-only scan cannot see damaged contents and reports the backup as whole.
  auto presence = f.repo->Scan(kMaintenanceCtx, false, nullptr);
  ASSERT_TRUE(presence.has_value());
  EXPECT_TRUE(presence->IsHealthy());
  EXPECT_EQ(presence->Summary(), "Alle 1 Backups sind vollständig; 2 Chunks geprüft.");

  auto content = f.repo->Scan(kMaintenanceCtx, true, nullptr);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(content->VerifiedChunkContents);
  EXPECT_EQ(content->CorruptedChunks, 1);
  EXPECT_EQ(content->MissingChunks, 0);
  EXPECT_EQ(content->ChunksChecked, 2);
  // BytesChecked is the sum of both stored files' sizes, counting the damaged one.
  EXPECT_EQ(content->BytesChecked, FileSize(file) + FileSize(*f.repo->chunkPath((*m.Entries)[0].Chunks[0].ID.Text())));
  EXPECT_EQ(content->AffectedBackupIDs, std::vector<std::string>{"b1"});
  ASSERT_EQ(content->Findings.size(), 1u);
  EXPECT_EQ(content->Findings[0].Message,
            fmt::format("Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme ({}, {} Byte).",
                        damaged.ID, FileSize(file)));
  EXPECT_EQ(content->Summary(),
            "1 von 1 Backups sind NICHT vollständig wiederherstellbar (0 Chunks fehlen, 1 sind beschädigt).");

  // An ordinary read that checks the stored digest rejects the same chunk with ErrChunkCorrupted.
  auto read = f.repo->ReadStoredChunk(kMaintenanceCtx, damaged.ID.Text(), damaged.StoredDigest.Text());
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrChunkCorrupted));
}

TEST(ScanTest, ATruncatedManifestIsAFindingAndBlocksPruning) {
  Fixture f;
  CommitBackup(*f.repo, "b1", {"x", "y"});
  CommitBackup(*f.repo, "b2", {"z"});
  std::string orphan = f.storeOrphan("verwaist");
  std::string manifest = f.repo->manifestPath("b1");
  std::string text = ReadAll(manifest);
  // Cutting the manifest to half its length makes it undecodable.
  ASSERT_EQ(::truncate(manifest.c_str(), static_cast<off_t>(text.size() / 2)), 0);

  auto report = f.repo->Scan(kMaintenanceCtx, true, nullptr);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->BackupsChecked, 2);
  // Only b2 still counts as healthy; b1's truncated manifest is the one affected backup.
  EXPECT_EQ(report->BackupsHealthy, 1);
  EXPECT_EQ(report->AffectedBackupIDs, std::vector<std::string>{"b1"});
  EXPECT_EQ(report->OrphanedChunks, 3);  // the unreadable backup's chunks and the orphan
  ASSERT_EQ(report->Findings.size(), 2u);
  EXPECT_EQ(report->Findings[0].Severity, "critical");
  EXPECT_EQ(report->Findings[0].BackupID, "b1");
  EXPECT_EQ(report->Findings[0].Message,
            "Das Manifest ist nicht verwendbar: " + std::string(ErrManifestCorrupted.Text()) + ": das manifest ist unlesbar");
  EXPECT_EQ(report->Findings[0].RecommendedAction, "Backup als nicht wiederherstellbar behandeln und erneut sichern.");
  EXPECT_EQ(report->Findings[1].Severity, "warning");
  EXPECT_EQ(report->Findings[1].Message,
            "3 Chunks werden von keinem Backup mehr benötigt und belegen unnötig Speicherplatz.");
  EXPECT_EQ(report->Findings[1].RecommendedAction, "Bereinigung ausführen, sobald keine Sicherung läuft.");
  EXPECT_EQ(report->Summary(),
            "1 von 2 Backups sind NICHT vollständig wiederherstellbar (0 Chunks fehlen, 0 sind beschädigt).");

  // Pruning is refused, dry run or not, while any manifest is unreadable, because that manifest's
  // chunks cannot be told apart from orphans. Afterwards every chunk and the orphan still exist.
  for (bool dryRun : {true, false}) {
    auto pruned = f.repo->PruneOrphanedChunks(kMaintenanceCtx, dryRun);
    ASSERT_FALSE(pruned.has_value());
    EXPECT_TRUE(pruned.error().Is(ErrManifestCorrupted));
    EXPECT_EQ(pruned.error().Message(), "die bereinigung wurde abgebrochen: das manifest von b1 ist nicht lesbar (" +
                                            std::string(ErrManifestCorrupted.Text()) + ": das manifest ist unlesbar)");
  }
  for (std::string_view plaintext : {"x", "y", "z"}) EXPECT_TRUE(Exists(f.chunkFile(plaintext))) << plaintext;
  EXPECT_TRUE(Exists(orphan));
}

TEST(ScanTest, ACancelledScanWritesNoReport) {
  Fixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  auto [ctx, cancel] = WithCancel(kMaintenanceCtx);
  // Cancelled before the scan starts, so it fails with the context's error and writes no report
  // file.
  cancel();
  auto report = f.repo->Scan(ctx, true, nullptr);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().Message(), "context canceled");
  EXPECT_TRUE(f.scanReportFiles().empty());
}

// ---- pruning ----

// A process that dies between storing chunks and committing leaves chunks that no manifest
// references; the next holder of the lock prunes them.
TEST(PruneTest, RemovesTheChunksOfASessionThatNeverCommitted) {
  Fixture f;
  CommitBackup(*f.repo, "b1", {"a", "b"});
  {
    // A session that stores chunks and is then dropped. "b" is also referenced by b1, so only "c"
    // and "dd" end up orphaned.
    auto writer = f.repo->BeginBackup(kMaintenanceCtx, "b2");
    ASSERT_TRUE(writer.has_value());
    for (std::string_view plaintext : {"b", "c", "dd"}) {
      RawChunk chunk = MakeRawChunk(plaintext);
      ASSERT_TRUE((*writer)->WriteTransformedChunk(kMaintenanceCtx, chunk.id, chunk.stored, 1).has_value());
    }
    // No commit and no abort: the process is gone.
  }
  // An atomic write that was under way when the process died.
  std::string temp = JoinPath({DirName(f.chunkFile("c")), ".tmp-12345"});
  WriteAll(temp, "halb");
  // The writable instance is closed before the next one opens, standing in for the next lock
  // holder.
  ASSERT_TRUE(f.repo->Close().has_value());

  auto repo = f.open(false);
  // The uncommitted b2 appears neither among the manifests nor in the catalog.
  EXPECT_EQ(*repo->ListManifestBackupIDs(), std::vector<std::string>{"b1"});
  auto catalog = repo->Catalog(kMaintenanceCtx);
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->Entries.size(), 1u);

  const int64_t orphanBytes = FileSize(f.chunkFile("c")) + FileSize(f.chunkFile("dd"));
  // A dry run counts exactly what the real run then removes, and deletes nothing.
  auto dry = repo->PruneOrphanedChunks(kMaintenanceCtx, true);
  ASSERT_TRUE(dry.has_value()) << dry.error().Message();
  EXPECT_EQ(dry->Chunks, 2);
  EXPECT_EQ(dry->Bytes, orphanBytes);
  EXPECT_TRUE(Exists(f.chunkFile("c")));

  auto pruned = repo->PruneOrphanedChunks(kMaintenanceCtx, false);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  EXPECT_EQ(pruned->Chunks, dry->Chunks);
  EXPECT_EQ(pruned->Bytes, dry->Bytes);
  EXPECT_FALSE(Exists(f.chunkFile("c")));
  EXPECT_FALSE(Exists(f.chunkFile("dd")));
  EXPECT_TRUE(Exists(f.chunkFile("a")));
  EXPECT_TRUE(Exists(f.chunkFile("b")));
  // Pruning leaves the temp file alone; it is not counted as a chunk.
  EXPECT_TRUE(Exists(temp));

  // A second pass finds nothing left, and a full content scan then reports no orphans.
  auto again = repo->PruneOrphanedChunks(kMaintenanceCtx, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Chunks, 0);
  auto scan = repo->Scan(kMaintenanceCtx, true, nullptr);
  ASSERT_TRUE(scan.has_value());
  EXPECT_TRUE(scan->IsHealthy());
  EXPECT_EQ(scan->OrphanedChunks, 0);
}

// What pruning counts is what it removes: a chunk file found outside its fan-out directory is
// deleted where it lies. Only regular files count; a link is neither followed nor counted.
TEST(PruneTest, DeletesTheFilesItCounts) {
  Fixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  std::string strayID = computeChunkIdentifier("verirrt");
  std::string stray = JoinPath({f.path, "chunks", "00", "00", strayID});
  WriteAll(stray, "verirrt");
  std::string outside = f.dir / "fremd";
  WriteAll(outside, "nicht anfassen");
  std::string linkID = computeChunkIdentifier("verweis");
  std::string link = JoinPath({f.path, "chunks", linkID.substr(0, 2), linkID.substr(2, 2), linkID});
  std::filesystem::create_directories(DirName(link));
  // A symbolic link at the proper fan-out path, pointing at a file outside the repository.
  std::filesystem::create_symlink(outside, link);

  auto dry = f.repo->PruneOrphanedChunks(kMaintenanceCtx, true);
  ASSERT_TRUE(dry.has_value());
  EXPECT_EQ(dry->Chunks, 1);
  // 7 is the length of "verirrt", the stray file's content; the link adds neither a chunk nor
  // bytes.
  EXPECT_EQ(dry->Bytes, 7);
  auto pruned = f.repo->PruneOrphanedChunks(kMaintenanceCtx, false);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  EXPECT_EQ(pruned->Chunks, 1);
  EXPECT_FALSE(Exists(stray));
  // The link's target is left untouched.
  EXPECT_EQ(ReadAll(outside), "nicht anfassen");
  EXPECT_TRUE(Exists(f.chunkFile("a")));
}

TEST(PruneTest, NeedsTheLockAndStopsAtTheFirstDeletionFailure) {
  Fixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  f.storeOrphan("o1");
  f.storeOrphan("o2");
  for (bool dryRun : {true, false}) {
    // A read-only instance is refused even for a dry run, which deletes nothing.
    auto refused = f.open(true)->PruneOrphanedChunks(kMaintenanceCtx, dryRun);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "die bereinigung verlangt eine schreibsperre; das repository wurde nur lesend geöffnet");
  }

  // Closed first, so that a new writable instance with the faulty file system can be opened.
  ASSERT_TRUE(f.repo->Close().has_value());
  auto files = std::make_shared<FaultyFileSystem>();
  files->fault = [](std::string_view op, const std::string&) -> std::optional<int> {
    // Every removal fails with EIO.
    if (op == "remove") return EIO;
    return std::nullopt;
  };
  auto failing = f.open(false, files);
  auto pruned = failing->PruneOrphanedChunks(kMaintenanceCtx, false);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_TRUE(pruned.error().Message().starts_with("ein verwaister chunk konnte nicht entfernt werden: "))
      << pruned.error().Message();
  // The original errno survives inside the wrapped error, and both orphans remain on disk.
  EXPECT_EQ(pruned.error().Errno(), EIO);
  EXPECT_TRUE(Exists(f.chunkFile("o1")));
  EXPECT_TRUE(Exists(f.chunkFile("o2")));
}

}  // namespace
}  // namespace vantrel::repository
