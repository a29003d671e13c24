/*
 * Tests the level texts, the enforcement measurement and releaseManifestFile, both as root and as
 * an unprivileged user. AttributeCapableDir provides a directory where the immutable attribute
 * works, and NoAttributeDir a ramfs mount without attribute calls. Tests whose environment is
 * missing skip through VANTREL_REQUIRE_ENVIRONMENT. Repository tests drive a FakeClock so the end
 * of protection can be reached exactly.
 */
#include "repository/immutable.h"
#include "repository/immutable_json.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "repository/create.h"
#include "repository/holds.h"
#include "repository/holds_json.h"
#include "repository/maintenance_test_support.h"

namespace vantrel::repository {
namespace {

using namespace testing;

const Context kImmutableCtx = Context::Background();
// Fixed start for every fake clock, so ImmutableUntil is deterministic and can be reached by
// setting the clock.
const Time kImmutableStart = Time::FromCivil(2024, 5, 1, 10, 0, 0);

// Matches the name prefix createProbeFile uses; an empty result shows every probe was removed.
std::vector<std::string> ProbeFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".enforcement-probe-")) found.push_back(e.path().string());
  }
  return found;
}

// Uses EXPECT rather than ASSERT so the path is still returned on failure; the later open or
// measurement then fails visibly.
std::string MakeRepository(const std::string& parent, bool immutable) {
  std::string path = JoinPath({parent, "repo"});
  auto created = CreateRepository(path, CreateOptions{.Name = "repo", .Immutable = immutable});
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().Message());
  return path;
}

TEST(EnforcementLevelTest, Describe) {
  EXPECT_EQ(kEnforcementStorage.Describe(), "Die Speicherebene verhindert die Loeschung.");
  EXPECT_EQ(kEnforcementFilesystem.Describe(),
            "Das Dateisystem verweigert die Loeschung geschuetzter Backups. Ein Systemverwalter kann den Schutz "
            "weiterhin aufheben.");
  EXPECT_EQ(kEnforcementAdvisory.Describe(),
            "Der Schutz wird ausschliesslich von dieser Software durchgesetzt. Wer Zugriff auf die Dateien hat, kann "
            "die Backups loeschen.");
  // "" and "Filesystem" show the lookup is exact and case-sensitive.
  for (const char* none : {"none", "", "Filesystem"}) {
    EXPECT_EQ(EnforcementLevel(none).Describe(), "Es besteht kein Aufbewahrungsschutz.") << none;
  }
}

// The attribute is really set on what an immutable repository protects, holds and deletion still
// work through it, and pruning removes flagged orphans.
TEST(ImmutableRepositoryTest, StoredFilesCarryTheAttributeAndHoldsDeletionAndPruningWork) {
  AttributeCapableDir dir;
  VANTREL_REQUIRE_ENVIRONMENT(dir.AttributeWorks(), "the immutable attribute cannot be set here (root on ext4 needed)");
  auto clock = std::make_shared<FakeClock>(kImmutableStart);
  auto repo = MustOpen(MakeRepository(dir.path(), true),
                       OpenOptions{.ReadOnly = false, .Logger = {}, .TimeSource = clock, .Files = {}});
  ASSERT_NE(repo, nullptr);

  Manifest m = CommitBackup(*repo, "b1", {"erster block", "zweiter block"});
  const std::string manifest = repo->manifestPath("b1");
  std::vector<std::string> chunks;
  for (const ChunkReference& ref : (*m.Entries)[0].Chunks) chunks.push_back(*repo->chunkPath(ref.ID.Text()));
  EXPECT_TRUE(HasImmutableAttribute(manifest)) << LsattrFlags(manifest);
  for (const std::string& chunk : chunks) EXPECT_TRUE(HasImmutableAttribute(chunk)) << LsattrFlags(chunk);
  // Even root gets EPERM here, which shows the attribute, not file modes, refuses the deletion.
  EXPECT_NE(::unlink(manifest.c_str()), 0);
  EXPECT_EQ(errno, EPERM);

  ASSERT_TRUE(repo->PlaceLegalHold(kImmutableCtx, "b1", "anna", "Verfahren 7").has_value());
  const std::string hold = repo->retentionHoldPath("b1");
  EXPECT_TRUE(HasImmutableAttribute(hold)) << LsattrFlags(hold);
  // Rewriting the flagged hold file clears and sets the attribute again.
  auto released = repo->ReleaseLegalHold(kImmutableCtx, "b1", "anna", "Verfahren beendet");
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  // After the hold file is rewritten it must carry the attribute again, not stay cleared.
  EXPECT_TRUE(HasImmutableAttribute(hold));

  ASSERT_TRUE(m.ImmutableUntil.has_value());
  auto early = repo->DeleteBackup(kImmutableCtx, "b1");
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(ErrRetentionActive));

  // Setting the clock exactly to ImmutableUntil is enough to allow deletion, so that instant
  // already counts as expired.
  clock->Set(*m.ImmutableUntil);
  auto deleted = repo->DeleteBackup(kImmutableCtx, "b1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_FALSE(Exists(manifest));
  EXPECT_FALSE(Exists(hold));

  auto pruned = repo->PruneOrphanedChunks(kImmutableCtx, false);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  // Both chunks of b1 become orphans and are pruned even though they carried the attribute.
  EXPECT_EQ(pruned->Chunks, 2);
  for (const std::string& chunk : chunks) EXPECT_FALSE(Exists(chunk)) << chunk;
}

TEST(MeasureEnforcementTest, FilesystemLevelWhereTheAttributeRefusesDeletion) {
  AttributeCapableDir dir;
  VANTREL_REQUIRE_ENVIRONMENT(dir.AttributeWorks(), "the immutable attribute cannot be set here (root on ext4 needed)");
  std::string root = MakeRepository(dir.path(), false);
  CapturedLog log;

  auto report = MeasureEnforcement(kImmutableCtx, root, log.logger);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(report->Level, kEnforcementFilesystem);
  EXPECT_EQ(report->Explanation, kEnforcementFilesystem.Describe());
  EXPECT_TRUE(report->FlagSupported);
  ASSERT_EQ(report->Observations.size(), 2u);
  EXPECT_EQ(report->Observations[0].Attempt, "Eine Datei mit den Rechten 0400 loeschen");
  // As root in a writable directory the 0400 file is deleted, so this probe reports no protection.
  EXPECT_FALSE(report->Observations[0].Prevented);  // root, writable directory
  EXPECT_EQ(report->Observations[0].Detail,
            "Die Loeschung gelang. Dateirechte schuetzen unter POSIX nicht vor dem Loeschen \u2014 dafuer zaehlt das "
            "Schreibrecht des Verzeichnisses.");
  EXPECT_EQ(report->Observations[1].Attempt, "Eine Datei mit Unveraenderlich-Kennzeichen loeschen");
  EXPECT_TRUE(report->Observations[1].Prevented);
  EXPECT_TRUE(report->Observations[1].Detail.starts_with("Das Betriebssystem verweigerte die Loeschung: "))
      << report->Observations[1].Detail;
  EXPECT_TRUE(ProbeFilesIn(JoinPath({root, "metadata"})).empty());
  EXPECT_NE(log.text().find("die durchsetzungsstufe wurde gemessen"), std::string::npos);

  auto encoded = json::Encode(*report);
  ASSERT_TRUE(encoded.has_value());
  // Checks the key order from JsonFields: level first, and immutable_flag_supported right after
  // the observations array.
  EXPECT_TRUE(encoded->starts_with(R"({"level":"filesystem","explanation":")")) << *encoded;
  EXPECT_NE(encoded->find(R"(],"immutable_flag_supported":true,"measured_at":")"), std::string::npos) << *encoded;
}

TEST(MeasureEnforcementTest, AdvisoryWhereTheFileSystemHasNoAttributeCalls) {
  NoAttributeDir dir;
  VANTREL_REQUIRE_ENVIRONMENT(dir.mounted(), "ramfs could not be mounted (root needed)");
  std::string metadata = JoinPath({dir.path(), "metadata"});
  ASSERT_EQ(::mkdir(metadata.c_str(), 0700), 0);

  auto report = MeasureEnforcement(kImmutableCtx, dir.path());
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(report->Level, kEnforcementAdvisory);
  ASSERT_EQ(report->Observations.size(), 2u);
  EXPECT_FALSE(report->Observations[1].Prevented);
  // On ramfs setting the flag already fails at reading the flag word (GETFLAGS). The measurement
  // still succeeds with an advisory level.
  EXPECT_TRUE(report->Observations[1].Detail.starts_with("Das Kennzeichen liess sich nicht setzen: ioctl(FS_IOC_GETFLAGS) "))
      << report->Observations[1].Detail;
  EXPECT_TRUE(report->Observations[1].Detail.ends_with(". Der Schutz bleibt eine Software-Regel."));
  // Stays true even where the attribute could not be set, since the measurement sets it
  // unconditionally.
  EXPECT_TRUE(report->FlagSupported);
  EXPECT_TRUE(ProbeFilesIn(metadata).empty());
}

TEST(MeasureEnforcementTest, FailsWithoutMetadataDirectoryOrContext) {
  TempDir dir;
  auto missing = MeasureEnforcement(kImmutableCtx, dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("das metadatenverzeichnis ist nicht erreichbar: "))
      << missing.error().Message();

  // dir still has no metadata, so "context canceled" shows the context check comes before the
  // stat.
  auto [ctx, cancel] = WithCancel(kImmutableCtx);
  cancel();
  auto cancelled = MeasureEnforcement(ctx, dir.path());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
}

// NFS, CIFS and FUSE have no attribute calls: there the attribute is simply not set, so holds can
// be released and protected backups deleted and pruned once their protection ends.
TEST(ReleaseManifestFileTest, FileSystemsWithoutTheAttributeCallsCountAsNotSet) {
  NoAttributeDir dir;
  VANTREL_REQUIRE_ENVIRONMENT(dir.mounted(), "ramfs could not be mounted (root needed)");
  auto clock = std::make_shared<FakeClock>(kImmutableStart);
  auto repo = MustOpen(MakeRepository(dir.path(), true),
                       OpenOptions{.ReadOnly = false, .Logger = {}, .TimeSource = clock, .Files = {}});
  ASSERT_NE(repo, nullptr);
  Manifest m = CommitBackup(*repo, "b1", {"block"});
  // Confirms the attribute truly cannot be set here before hold release, deletion and pruning are
  // exercised.
  ASSERT_FALSE(setImmutableFlag(repo->manifestPath("b1"), true).has_value());

  ASSERT_TRUE(repo->PlaceLegalHold(kImmutableCtx, "b1", "anna", "Verfahren 7").has_value());
  auto released = repo->ReleaseLegalHold(kImmutableCtx, "b1", "anna", "Verfahren beendet");
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  EXPECT_FALSE(released->LegalHold);

  clock->Set(*m.ImmutableUntil);
  auto deleted = repo->DeleteBackup(kImmutableCtx, "b1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_FALSE(Exists(repo->retentionHoldPath("b1")));
  auto pruned = repo->PruneOrphanedChunks(kImmutableCtx, false);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  // The single block of b1 is the only orphan left after deletion.
  EXPECT_EQ(pruned->Chunks, 1);
}

// Runs fn in a child that has dropped to the user nobody; returns what fn returned.
std::string RunAsNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is dropped first, because once the uid is nobody the process may no longer change
    // its gid.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? fn() : "setuid failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes only when the child exits and its write end closes.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Reaps the child; the exit status is not inspected, the returned text is the result.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(ReleaseManifestFileTest, WithoutThePrivilege) {
  AttributeCapableDir dir;
  VANTREL_REQUIRE_ENVIRONMENT(dir.AttributeWorks(), "the immutable attribute cannot be set here (root on ext4 needed)");
  VANTREL_REQUIRE_ENVIRONMENT(::geteuid() == 0, "dropping to an unprivileged user needs root");
  // Lets nobody traverse the root-owned directory to reach the flagged and plain files.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string flagged = JoinPath({dir.path(), "flagged"});
  std::string plain = JoinPath({dir.path(), "plain"});
  for (const std::string& p : {flagged, plain}) {
    WriteAll(p, "x");
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  }
  ASSERT_TRUE(setImmutableFlag(flagged, true).has_value());
  std::string userRoot = JoinPath({dir.path(), "user"});
  std::string userMetadata = JoinPath({userRoot, "metadata"});
  std::filesystem::create_directories(userMetadata);
  // Giving nobody the user root and its metadata lets the probes be created there without
  // privilege.
  ASSERT_EQ(::chown(userRoot.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(userMetadata.c_str(), 65534, 65534), 0);

  std::string out = RunAsNobody([&] {
    std::string result;
    auto r1 = releaseManifestFile(flagged);
    result += (r1 ? std::string("ok") : r1.error().Message()) + "\n";
    auto r2 = releaseManifestFile(plain);  // no write of the flag word, so no privilege needed
    result += (r2 ? std::string("ok") : r2.error().Message()) + "\n";
    auto report = MeasureEnforcement(Context::Background(), userRoot);
    if (!report) return result + report.error().Message();
    return result + report->Level.Value + "\n" + report->Observations[0].Detail.substr(0, 20) + "\n" +
           report->Observations[1].Detail;
  });
  std::vector<std::string> lines;
  // Also keeps the segment after the last newline, so four newlines give five lines. The fifth is
  // the attribute detail, which has no trailing newline.
  for (size_t start = 0; start <= out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_TRUE(lines[0].starts_with("das unveraenderlich-kennzeichen liess sich nicht entfernen: ioctl(FS_IOC_SETFLAGS) "))
      << lines[0];
  EXPECT_EQ(lines[1], "ok");
  // As nobody the flag cannot be set (SETFLAGS is refused), so the attribute probe is only an
  // observation and the level stays advisory.
  EXPECT_EQ(lines[2], "advisory");
  EXPECT_EQ(lines[3], "Die Loeschung gelang");  // the directory is the user's own
  EXPECT_TRUE(lines[4].starts_with("Das Kennzeichen liess sich nicht setzen: ioctl(FS_IOC_SETFLAGS) ")) << lines[4];
  // The failed release as nobody must have left the attribute in place.
  EXPECT_TRUE(HasImmutableAttribute(flagged));
}

}  // namespace
}  // namespace vantrel::repository
