/*
 * Tests drive the backup and restore runners end to end against real temporary directories, a
 * repository created under the work directory and a secret store, all built with the engine test
 * helpers. The fixture writes a fixed source tree with odd names, modes, timestamps and links.
 * Most tests back it up, restore it and compare the two trees with Describe; Describe records
 * kind, permission bits, size, nanosecond mtime and content hash, so equal descriptions mean an
 * exact copy. Some tests commit hand-made manifests to feed the restorer entries the backup runner
 * would never write. Cancellation and a lost hold are triggered from inside FileRestored, which
 * stops a run at an exact count of files in place before a resume from the last reported path.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "backupengine/test_support.h"
#include "backupengine/progress_json.h"
#include "core/hold.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "runners/backup_runner.h"
#include "runners/backup_runner_json.h"
#include "runners/restore_runner.h"
#include "runners/restore_runner_json.h"

namespace vantrel::runners {
namespace {

using namespace backupengine::enginetest;
namespace fs = std::filesystem;

// The nonzero nanosecond part makes Describe's mtime comparison also check that restores keep
// sub-second timestamps.
const Time kPast = Time::FromCivil(2023, 6, 1, 12, 0, 0, 123456789);

// Parents are created first and the content is truncated, so a file can be rewritten in place by
// later test steps; the stream is a temporary, flushed and closed at the end of its statement,
// before chmod and utimensat touch the file.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644, Time mtime = kPast) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
  // Index 0 is the access time and 1 the modification time; both get the same value so every
  // fixture file has a known mtime.
  struct timespec t[2] = {{mtime.Unix(), mtime.Nanosecond()}, {mtime.Unix(), mtime.Nanosecond()}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A description of a tree: path -> kind, mode, content or link target, and a file's mtime.
std::map<std::string, std::string> Describe(const std::string& root) {
  // Keyed by relative path, so comparing two descriptions ignores walk order and a mismatch names
  // the path that differs.
  std::map<std::string, std::string> out;
  // The recursive iterator does not descend into directory links by default, so link-dir is
  // described as a link, not as a copy of docs.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // lstat describes a link itself, so dangling links and links to directories still get an
    // entry.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Masking with 07777 drops the file-type bits but keeps set-user-id, set-group-id and sticky
    // bits, so those would show up as a difference.
    std::string d = fmt::format("{:o} ", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      d += "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      d += "dir";
    } else {
      // For example the fixture's "empty" is described as "644 file 0 <seconds>.123456789 <hash>",
      // so a changed size, mtime or byte each changes the text.
      d += fmt::format("file {} {}.{} {}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       crypto::Sha256Hex(ReadAll(it->path())));
    }
    out[rel] = d;
  }
  return out;
}

// Each test gets fresh source and work directories, a new repository and one engine shared by both
// runners, so a restore reads exactly what the backups in the same test wrote.
class RunnerTest : public ::testing::Test {
 protected:
  // Every test starts from the same freshly built source tree.
  void SetUp() override { BuildTree(); }

  // Builds 10 files, 4 directories (docs, docs/sub, emptydir, odd) and 3 links; file sizes are
  // 1500000, 0, 8, 3, 4, 6, 4, 7, 9 and 7 bytes, the numbers several tests add up.
  void BuildTree() {
    // The only large file, 1500000 bytes with mode 0600; it is also the only one above the size
    // limit used in BackupRefusals.
    WriteFile(src / "big.bin", PseudoRandom(1500000, 2), 0600);
    WriteFile(src / "empty", "");
    WriteFile(src / "docs/readme.TXT", "read me\n", 0444);
    WriteFile(src / "docs/a-b.txt", "a-b");
    WriteFile(src / "docs/sub/deep.txt", "deep", 0755);
    // These names cover spaces, a leading dash, non-ASCII letters, a backslash and a newline,
    // which a restore must reproduce byte for byte.
    WriteFile(src / "odd/name with spaces", "spaces");
    WriteFile(src / "odd/-dash", "dash");
    WriteFile(src / "odd/umlaut-äöü ß", "unicode");
    WriteFile(src / "odd/back\\slash", "backslash");
    WriteFile(src / "odd/new\nline", "newline");
    // An explicit 0700 so a restore that did not set directory modes would differ from the source.
    fs::create_directories(src / "emptydir");
    ::chmod((src / "emptydir").c_str(), 0700);
    ::symlink("docs/readme.TXT", (src / "link-rel").c_str());
    ::symlink("/nonexistent/target", (src / "link-dangling").c_str());
    ::symlink("docs", (src / "link-dir").c_str());
  }

  // A full backup unless incremental is set; compression, encryption and source name stay fixed
  // across tests, and the id is how the restore finds the backup again.
  BackupRunOptions Backup(std::string id, bool incremental = false) {
    BackupRunOptions o;
    o.BackupID = std::move(id);
    o.SourcePath = src.path();
    o.SourceName = "quelle";
    o.CompressionLevel = "fast";
    o.EncryptionEnabled = true;
    o.CreatedByVersion = "test";
    o.Incremental = incremental;
    return o;
  }
  // RestorePermissions is on because Describe compares permission bits.
  RestoreRunOptions Restore(std::string id, std::string target) {
    RestoreRunOptions o;
    o.BackupID = std::move(id);
    o.TargetPath = std::move(target);
    o.RestorePermissions = true;
    return o;
  }
  Result<BackupRunResult> RunBackup(const BackupRunOptions& o) { return backup.RunBackup(Context::Background(), o); }
  // Defaults to the background context; tests that cancel or lose a hold pass their own.
  Result<RestoreRunResult> RunRestore(const RestoreRunOptions& o, const Context& ctx = Context::Background()) {
    return restore.RunRestore(ctx, o);
  }

  // Members are initialised in declaration order and each one below uses those above it, so this
  // order must be kept.
  TempDir src;
  TempDir work;
  CapturedLog log;
  std::string repoPath = NewRepositoryDir(work);
  std::shared_ptr<repository::LocalRepository> repo = OpenRepository(repoPath, false, log.logger);
  std::shared_ptr<const crypto::SecretStore> store = NewSecretStore();
  backupengine::Engine engine = backupengine::NewEngine(repo, store, log.logger);
  BackupRunner backup{engine, log.logger};
  RestoreRunner restore{engine, log.logger};
};

TEST_F(RunnerTest, FullBackupRestoresTheIdenticalTree) {
  auto b = RunBackup(Backup("full"));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->BackupType, "full");
  // Ten files: nine small ones plus big.bin.
  EXPECT_EQ(b->FilesBackedUp, 10);
  EXPECT_EQ(b->DirectoriesRecorded, 4);  // docs, docs/sub, emptydir, odd
  EXPECT_EQ(b->SymlinksRecorded, 3);
  EXPECT_TRUE(b->Problems.empty());
  EXPECT_FALSE(b->Changes);
  // readme.TXT counts under .txt, so extensions are folded to lower case; the six files with no
  // dot in their name count under one key.
  EXPECT_EQ(b->ExtensionDistribution.at(".txt"), 3);
  EXPECT_EQ(b->ExtensionDistribution.at("(ohne)"), 6);

  auto r = RunRestore(Restore("full", work / "restored"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->FilesRestored, 10);
  EXPECT_EQ(r->VerifiedFiles, 10);
  EXPECT_EQ(r->DirectoriesCreated, 4);
  EXPECT_EQ(r->SymlinksCreated, 3);
  // The sum of every file size; "empty" adds nothing.
  EXPECT_EQ(r->BytesRestored, 1500000 + 8 + 3 + 4 + 6 + 4 + 7 + 9 + 7);
  EXPECT_EQ(Describe(work / "restored"), Describe(src.path()));
  std::string json = *json::Encode(*r);
  // The JSON keys come in the order JsonFields lists them.
  EXPECT_TRUE(HasPrefix(json, "{\"backup_id\":\"full\",\"target_path\":")) << json;
}

TEST_F(RunnerTest, IncrementalReadsOnlyChangesAndRestoresTheChangedTree) {
  ASSERT_TRUE(RunBackup(Backup("b1")));
  const Time later = Time::FromCivil(2023, 7, 1);
  // Changes content and size (3 to 11 bytes) with a later mtime.
  WriteFile(src / "docs/a-b.txt", "a-b changed", 0644, later);
  WriteFile(src / "added.txt", "new file", 0644, later);
  fs::remove(src / "odd/-dash");
  ::chmod((src / "docs/sub/deep.txt").c_str(), 0700);
  fs::remove(src / "link-rel");
  ::symlink("elsewhere", (src / "link-rel").c_str());

  // The second argument makes this an incremental backup.
  auto b = RunBackup(Backup("b2", true));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->BackupType, "incremental");
  ASSERT_TRUE(b->Changes);
  EXPECT_EQ(b->Changes->ParentBackupID, "b1");
  // Two changed files: the rewritten a-b.txt and the added added.txt.
  EXPECT_EQ(b->Changes->ChangedFileCount(), 2);
  EXPECT_EQ(b->Changes->DeletedPaths, (std::vector<std::string>{"odd/-dash"}));
  // 11 bytes of a-b.txt plus 8 of added.txt; deep.txt's mode change alone did not cause it to be
  // read.
  EXPECT_EQ(b->Progress.BytesProcessed, 11 + 8);  // only the two changed files were read
  // big.bin plus readme 8, deep 4, spaces 6, umlaut 7, backslash 9 and newline 7 bytes; "empty"
  // adds nothing, and -dash is gone.
  EXPECT_EQ(b->Progress.BytesReused, 1500000 + 8 + 4 + 6 + 7 + 9 + 7);
  // Still ten: one file removed, one added.
  EXPECT_EQ(b->FilesBackedUp, 10);
  auto m = repo->ReadManifest(Context::Background(), "b2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ParentBackupID, "b1");
  // The chain is named after the full backup it started from.
  EXPECT_EQ(m->ChainID, "b1");
  EXPECT_EQ(m->BackupType, "incremental");

  // Restoring b2 alone must yield the changed tree, so unchanged files come from chunks the b1 run
  // wrote.
  auto r = RunRestore(Restore("b2", work / "restored"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Describe(work / "restored"), Describe(src.path()));
  std::string json = *json::Encode(*b);
  EXPECT_NE(json.find("\"changes\":{\"Decisions\":["), std::string::npos);
}

TEST_F(RunnerTest, InterruptedRestoreResumesAfterTheLastReportedFile) {
  ASSERT_TRUE(RunBackup(Backup("b")));
  // The context is cancelled from inside the callback, so the stop falls at a known count of
  // reported files.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> reported;
  RestoreRunOptions first = Restore("b", work / "t");
  // cancel is copied into the callback by an init-capture rather than referring to the structured
  // binding.
  first.FileRestored = [&, cancel = cancel](const std::string& path, int64_t) {
    reported.push_back(path);
    if (reported.size() == 3) cancel();
  };
  auto interrupted = RunRestore(first, ctx);
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(interrupted.error().Is(ErrCanceled));
  ASSERT_EQ(reported.size(), 3u);
  // A file with the restore's temporary prefix stands for a crash leftover; a ResumeAfterPath
  // implies AfterEarlierRun, so the resumed run must remove it.
  WriteFile(work / "t/docs/.vantrel-restore-0badc0de", "crash leftover");

  RestoreRunOptions again = Restore("b", work / "t");
  again.ResumeAfterPath = reported.back();
  auto resumed = RunRestore(again);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  // Three files skipped at the position plus seven restored make the ten of the backup.
  EXPECT_EQ(resumed->SkippedResumed, 3);
  EXPECT_EQ(resumed->FilesRestored, 7);
  EXPECT_EQ(resumed->LeftoversRemoved, 1);
  EXPECT_EQ(Describe(work / "t"), Describe(src.path()));
}

// A restore stopped half-way leaves in place exactly the files it reported, an unbroken run in
// manifest order, and nothing it wrote ahead of them; a resume after the last one completes the
// tree.
TEST_F(RunnerTest, StoppedRestoreLeavesExactlyTheReportedFilesInPlace) {
  // 300 files: six directories of 50 each, sizes 100 to 149 bytes, each directory filled with its
  // own letter.
  TempDir many;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 50; ++f) WriteFile(many / fmt::format("d{}/f{:02}", d, f), std::string(100 + f, 'a' + d));
  }
  BackupRunOptions b = Backup("many");
  b.SourcePath = many.path();
  ASSERT_TRUE(RunBackup(b));
  // Stop points from the first file to one deep into the run; each uses its own target.
  for (size_t stopAfter : {1, 7, 120}) {
    SCOPED_TRACE(stopAfter);
    const std::string target = work / fmt::format("t{}", stopAfter);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<std::string> reported;
    int64_t reportedBytes = 0;
    RestoreRunOptions first = Restore("many", target);
    first.FileRestored = [&, cancel = cancel](const std::string& path, int64_t size) {
      reported.push_back(path);
      reportedBytes += size;
      if (reported.size() == stopAfter) cancel();
    };
    auto stopped = RunRestore(first, ctx);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().Is(ErrCanceled)) << stopped.error().Message();
    ASSERT_EQ(reported.size(), stopAfter);

    std::vector<std::string> inPlace;
    int64_t placedBytes = 0;
    // Any regular file counts here, including a temporary one, so a leftover temporary would also
    // break the comparison.
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      inPlace.push_back(fs::relative(it->path(), target).string());
      placedBytes += static_cast<int64_t>(it->file_size());
    }
    // The walk order is unspecified; the reported paths come in manifest order, which for these
    // names is byte order, so sorting the files on disk makes the lists comparable.
    std::sort(inPlace.begin(), inPlace.end());
    EXPECT_EQ(inPlace, reported);
    // Equal byte totals show that no file at a final path was cut short.
    EXPECT_EQ(placedBytes, reportedBytes);

    RestoreRunOptions again = Restore("many", target);
    again.ResumeAfterPath = reported.back();
    auto resumed = RunRestore(again);
    ASSERT_TRUE(resumed) << resumed.error().Message();
    // For a stop after 7: 7 files skipped and 293 restored.
    EXPECT_EQ(resumed->SkippedResumed, static_cast<int>(stopAfter));
    EXPECT_EQ(resumed->FilesRestored, 300 - static_cast<int>(stopAfter));
    EXPECT_EQ(Describe(target), Describe(many.path()));
  }
}

// The hold of work that another instance may take over, lost when the test says so.
class FakeHold final : public Hold {
 public:
  std::atomic<bool> lost{false};
  Status Check() const override {
    if (lost) return Fail(Errorf("{}: im test entzogen", ErrHoldLost));
    return Ok();
  }
};

// A run whose hold is lost puts nothing more in place, though nothing cancelled it: the files in
// place stay, and a run that starts without its hold neither clears leftovers (they may be a later
// restore's files in flight) nor makes anything.
TEST_F(RunnerTest, ARunThatLostItsHoldPutsNothingMoreInPlace) {
  TempDir many;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 40; ++f) WriteFile(many / fmt::format("d{}/f{:02}", d, f), std::string(100 + f, 'a' + d));
  }
  ::symlink("d0/f00", (many / "verweis").c_str());
  BackupRunOptions b = Backup("many");
  b.SourcePath = many.path();
  ASSERT_TRUE(RunBackup(b));
  auto hold = std::make_shared<FakeHold>();
  // Only the hold can fail here; the context is never cancelled.
  const Context ctx = WithHold(Context::Background(), hold);
  const std::string target = work / "t";

  std::vector<std::string> reported;
  RestoreRunOptions first = Restore("many", target);
  first.FileRestored = [&](const std::string& path, int64_t) {
    reported.push_back(path);
    // Losing the hold after the third report must stop further files from being put in place.
    if (reported.size() == 3) hold->lost = true;
  };
  auto stopped = RunRestore(first, ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrHoldLost)) << stopped.error().Message();
  // The failure came from the hold alone, not from a cancellation.
  EXPECT_FALSE(ctx.Done());
  ASSERT_EQ(reported.size(), 3u);
  std::vector<std::string> inPlace;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    // Links count as well as files, so a link made after the hold was lost would also show up.
    if (!it->is_directory()) inPlace.push_back(fs::relative(it->path(), target).string());
  }
  std::sort(inPlace.begin(), inPlace.end());
  EXPECT_EQ(inPlace, reported);

  // A temporary-prefixed file and a removed directory give a run without its hold something it
  // could clear or recreate; the snapshot below proves it does neither.
  WriteFile(target + "/d0/.vantrel-restore-0badc0de", "in flight for a later restore");
  ::rmdir((target + "/d2").c_str());
  const auto before = Describe(target);
  RestoreRunOptions again = Restore("many", target);
  again.ResumeAfterPath = reported.back();
  // The same context, its hold still lost: refused before any change.
  auto refused = RunRestore(again, ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrHoldLost));
  EXPECT_EQ(Describe(target), before);

  // With the hold back the same options complete the tree, and the planted temporary file is gone,
  // since the source has none.
  hold->lost = false;
  ASSERT_TRUE(RunRestore(again, ctx));
  EXPECT_EQ(Describe(target), Describe(many.path()));
}

TEST_F(RunnerTest, FlippedByteInAChunkFailsTheRestoreAndLeavesNothing) {
  ASSERT_TRUE(RunBackup(Backup("b")));
  auto m = repo->ReadManifest(Context::Background(), "b");
  ASSERT_TRUE(m);
  std::string id;
  for (const auto& e : *m->Entries) {
    if (e.Path == "docs/a-b.txt") id = e.Chunks[0].ID.Text();
  }
  // The chunk is made writable before it is rewritten with one bit flipped in its middle byte.
  const std::string chunk = *repo->chunkPath(id);
  ::chmod(chunk.c_str(), 0600);
  std::string bytes = ReadAll(chunk);
  bytes[bytes.size() / 2] ^= 0x01;
  std::ofstream(chunk, std::ios::binary | std::ios::trunc) << bytes;

  RestoreRunOptions o = Restore("b", work / "t");
  // Only docs is restored, so the corrupted file is among the selected ones.
  o.PathPrefix = "docs/";
  auto r = RunRestore(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(repository::ErrChunkCorrupted)) << r.error().Message();
  // The message starts with the path of the file that failed, followed by the underlying error.
  EXPECT_TRUE(HasPrefix(r.error().Message(), "die datei \"docs/a-b.txt\" konnte nicht wiederhergestellt werden: "));
  EXPECT_FALSE(fs::exists(work / "t/docs/a-b.txt"));
  // No temporary file is left anywhere below the target.
  for (const auto& f : FilesBelow(work / "t")) EXPECT_EQ(f.find(".vantrel-restore-"), std::string::npos) << f;
}

TEST_F(RunnerTest, MissingParentChunkFailsTheIncrementalBeforeAnythingIsCommitted) {
  ASSERT_TRUE(RunBackup(Backup("b1")));
  auto m = repo->ReadManifest(Context::Background(), "b1");
  ASSERT_TRUE(m);
  for (const auto& e : *m->Entries) {
    if (e.Path == "big.bin") {
      // big.bin is unchanged, so the incremental would reuse its chunks; deleting its last one
      // must be noticed.
      ASSERT_EQ(::unlink(repo->chunkPath(e.Chunks.back().ID.Text())->c_str()), 0);
    }
  }
  auto b = RunBackup(Backup("b2", true));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(backupengine::ErrParentChunkMissing)) << b.error().Message();
  // The failed incremental left no manifest, an empty journals directory and still a single
  // catalog entry.
  auto missing = repo->ReadManifest(Context::Background(), "b2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(repository::ErrBackupNotInRepository));
  EXPECT_TRUE(fs::is_empty(repoPath + "/journals"));
  auto catalog = repo->Catalog(Context::Background());
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Entries.size(), 1u);
}

// Destinations are resolved below the target without following links, also when an earlier
// restore put a link where the next one needs a directory.
TEST_F(RunnerTest, RestoreNeverWritesThroughALinkOutOfTheTarget) {
  // The "link" backup holds one entry: docs as a link to a directory outside the target.
  TempDir outside;
  TempDir linkSource;
  ::symlink(outside.path().c_str(), (linkSource / "docs").c_str());
  BackupRunOptions withLink = Backup("link");
  withLink.SourcePath = linkSource.path();
  ASSERT_TRUE(RunBackup(withLink));
  ASSERT_TRUE(RunBackup(Backup("tree")));

  const std::string target = work / "t";
  // The first restore puts that link at target/docs.
  ASSERT_TRUE(RunRestore(Restore("link", target)));
  ASSERT_TRUE(fs::is_symlink(target + "/docs"));

  // Even with overwriting allowed, the directory docs must not be created through the link.
  RestoreRunOptions over = Restore("tree", target);
  over.OverwriteExisting = true;
  auto r = RunRestore(over);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().Message(), "das verzeichnis \"docs\" konnte nicht angelegt werden: ")) << r.error().Message();
  // Nothing was written into the directory the link points to.
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // The same with only the files selected: the file's directory is refused as well.
  RestoreRunOptions file = Restore("tree", target);
  file.OverwriteExisting = true;
  file.PathPrefix = "docs/a-b.txt";
  auto f = RunRestore(file);
  ASSERT_FALSE(f);
  EXPECT_TRUE(HasPrefix(f.error().Message(), "das verzeichnis für \"docs/a-b.txt\" konnte nicht angelegt werden: "))
      << f.error().Message();
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(ManifestPathTest, EscapingPathsAreRefused) {
  struct Case {
    const char* path;
    // An empty message marks a path that must be accepted.
    const char* message;  // empty: accepted
  } cases[] = {
      {"", "das manifest enthält einen pfad, der aus dem zielverzeichnis herausführt: der pfad ist leer"},
      {"/etc/x", "das manifest enthält einen pfad, der aus dem zielverzeichnis herausführt: \"/etc/x\" ist absolut"},
      {"../x", "das manifest enthält einen pfad, der aus dem zielverzeichnis herausführt: \"../x\""},
      {"a/../../x", "das manifest enthält einen pfad, der aus dem zielverzeichnis herausführt: \"a/../../x\""},
      {"a/../b", ""},
      {"..x", ""},
  };
  for (const auto& c : cases) {
    auto st = validateManifestPath(c.path, "/restore/target");
    // An empty message string means the path must be accepted.
    if (*c.message == '\0') {
      EXPECT_TRUE(st) << c.path;
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_TRUE(st.error().Is(ErrPathEscapesTarget));
      EXPECT_EQ(st.error().Message(), c.message);
    }
  }
}

TEST(ParseFileModeTest, PermissionBitsOnly) {
  // Set-user-id, set-group-id and sticky bits are dropped: 4755 gives 0755, 1777 and 7777 give
  // 0777.
  EXPECT_EQ(*parseFileMode("0755"), 0755u);
  EXPECT_EQ(*parseFileMode("4755"), 0755u);
  EXPECT_EQ(*parseFileMode("1777"), 0777u);
  EXPECT_EQ(*parseFileMode("7777"), 0777u);
  // Refused: empty text, a hex prefix, the non-octal digits 8 and 9, and eleven octal digits,
  // which need 33 bits.
  EXPECT_FALSE(parseFileMode(""));
  EXPECT_FALSE(parseFileMode("0x1ff"));
  EXPECT_FALSE(parseFileMode("0789"));
  EXPECT_FALSE(parseFileMode("77777777777"));
}

// Modes in a manifest never bring set-user-id, set-group-id or sticky bits onto the disk.
TEST_F(RunnerTest, ModesFromTheManifestAreMaskedTo0777) {
  ASSERT_TRUE(RunBackup(Backup("b")));
  auto m = repo->ReadManifest(Context::Background(), "b");
  ASSERT_TRUE(m);
  // The manifest is copied and committed directly, bypassing the backup runner, so it can carry
  // modes with special bits.
  repository::Manifest crafted;
  crafted.Source = m->Source;
  crafted.Entries = std::vector<repository::ManifestEntry>{};
  for (auto e : *m->Entries) {
    if (e.Path == "docs") e.Mode = "1777";
    if (e.Path == "docs/a-b.txt") e.Mode = "6755";
    crafted.Entries->push_back(e);
  }
  auto writer = repo->BeginBackup(Context::Background(), "crafted");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Commit(Context::Background(), &crafted));

  ASSERT_TRUE(RunRestore(Restore("crafted", work / "t")));
  struct stat st {};
  ASSERT_EQ(::stat((work / "t/docs/a-b.txt").c_str(), &st), 0);
  // 6755 on the file lands as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((work / "t/docs").c_str(), &st), 0);
  // 1777 on the directory lands as 0777.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// "docs/.." passes the path check but names the target itself: a file or link entry of that path
// ends in an error (or is kept as existing), never in a crash or a write beside the target.
TEST_F(RunnerTest, EntriesNamingTheTargetItselfAreNotWrittenThere) {
  ASSERT_TRUE(RunBackup(Backup("b")));
  auto m = repo->ReadManifest(Context::Background(), "b");
  ASSERT_TRUE(m);
  struct Case {
    const char* type;
    const char* message;
  } cases[] = {
      {"file", "die datei \"docs/..\" konnte nicht an ihren platz gebracht werden: rename: "},
      {"symlink", "der verweis \"docs/..\" konnte nicht angelegt werden: symlink "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    repository::Manifest crafted;
    crafted.Source = m->Source;
    crafted.Entries = std::vector<repository::ManifestEntry>{};
    for (auto e : *m->Entries) {
      if (e.Path != "docs/a-b.txt") continue;
      // The file case keeps a-b.txt's data under the path "docs/..".
      e.Path = "docs/..";
      if (std::string_view(c.type) == "symlink") {
        // The link case starts from an empty entry so none of the file's chunks or mode carry
        // over.
        e = repository::ManifestEntry{};
        e.Path = "docs/..";
        e.EntryType = "symlink";
        e.LinkTarget = "/etc";
      }
      crafted.Entries->push_back(e);
    }
    const std::string id = std::string("self-") + c.type;
    auto writer = repo->BeginBackup(Context::Background(), id);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->Commit(Context::Background(), &crafted));

    const std::string target = work / ("t-" + std::string(c.type));
    auto kept = RunRestore(Restore(id, target));
    // Without overwriting, the existing target itself counts as an existing object and is left
    // alone.
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(kept->SkippedExisting, 1);

    RestoreRunOptions over = Restore(id, target);
    over.OverwriteExisting = true;
    auto r = RunRestore(over);
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasPrefix(r.error().Message(), c.message)) << r.error().Message();
    // After the failure the target is still an empty directory.
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
    // A temporary file beside the target would land in the work directory; none may be there.
    for (const auto& beside : fs::directory_iterator(work.path())) {
      EXPECT_FALSE(HasPrefix(beside.path().filename().string(), ".vantrel-restore-")) << beside.path();
    }
  }
}

// A file swapped for a link or a FIFO after discovery is refused, never followed or waited on.
TEST_F(RunnerTest, SourceFilesMustBeRegularFilesOpenedWithoutFollowingLinks) {
  ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
  // A FIFO is refused as not a regular file rather than opened, which could block waiting for a
  // writer.
  auto fifo = openSourceFile(work / "fifo", false);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "open " + (work / "fifo") + ": keine reguläre Datei");
  ::symlink((src / "empty").c_str(), (work / "link").c_str());
  auto link = openSourceFile(work / "link", false);
  ASSERT_FALSE(link);
  // A link fails with ELOOP when the second argument is false.
  EXPECT_EQ(link.error().Errno(), ELOOP);
  // With the second argument true, the same link is accepted.
  EXPECT_TRUE(openSourceFile(work / "link", true));
  EXPECT_TRUE(openSourceFile(src / "empty", false));
}

// Runs fn in a child process (its limits stay there) and returns its exit status.
int InChild(const std::function<int()>& fn) {
  // The child runs fn and leaves with _exit, skipping exit handlers, so resource limits set there
  // never reach the test process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 marks a child that did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(RunnerTest, NoFileIsLostToTheOpenFileLimit) {
  // 1100 more files make 1110 in all, more than either soft limit below.
  for (int i = 0; i < 1100; ++i) WriteFile(src / fmt::format("many/f{:04}", i), std::to_string(i));
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  auto backupAll = [&](const char* id, rlim_t soft, rlim_t hard) {
    return InChild([&, id, soft, hard]() -> int {
      struct rlimit l {soft, hard};
      if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return 10;
      auto r = RunBackup(Backup(id));
      if (!r) return 11;
      if (r->FilesBackedUp != 1110 || !r->Problems.empty()) return 12;
      struct rlimit after {};
      ::getrlimit(RLIMIT_NOFILE, &after);
      // The run must have raised its soft limit to the hard limit.
      if (after.rlim_cur != hard) return 13;  // raised at start
      return 0;
    });
  };
  // The soft limit is raised to the hard limit; with a hard limit below the number of files, the
  // rest are opened as the engine reaches them.
  EXPECT_EQ(backupAll("soft", 1024, lim.rlim_max), 0);
  // A hard limit of 600, below the number of files, must still back up every file.
  EXPECT_EQ(backupAll("hard", 600, 600), 0);
  // The backups ran in child processes; the repository is opened anew here before reading what
  // they committed.
  repo = OpenRepository(repoPath, true);
  auto m = repo->ReadManifest(Context::Background(), "hard");
  ASSERT_TRUE(m) << m.error().Message();
  // 1110 files, 5 directories (docs, docs/sub, emptydir, odd, many) and 3 links.
  EXPECT_EQ(m->Entries->size(), 1110u + 5 + 3);
}

TEST_F(RunnerTest, IncrementalParentComesFromThisHost) {
  ASSERT_TRUE(RunBackup(Backup("mine")));
  // A newer backup of the same path made on another host.
  auto m = repo->ReadManifest(Context::Background(), "mine");
  ASSERT_TRUE(m);
  repository::Manifest other;
  other.Source = m->Source;
  // Same source, another host: it must not be taken as this host's parent.
  other.Source.Hostname = "another-host";
  other.Entries = std::vector<repository::ManifestEntry>{};
  auto writer = repo->BeginBackup(Context::Background(), "theirs");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Commit(Context::Background(), &other));

  auto b = RunBackup(Backup("next", true));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Changes->ParentBackupID, "mine");
  // Nothing changed since "mine", so no file content was read.
  EXPECT_EQ(b->Progress.BytesProcessed, 0);
}

TEST_F(RunnerTest, BackupRefusals) {
  TempDir empty;
  BackupRunOptions o = Backup("x");
  o.SourcePath = empty.path();
  auto none = RunBackup(o);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "die quelle enthält keine sicherbaren objekte");

  BackupRunOptions strict = Backup("y");
  strict.AbortOnUnreadable = true;
  // Only big.bin is larger than 1000000 bytes, matching the one object in the message.
  strict.Discovery.MaxFileSize = 1000000;
  auto aborted = RunBackup(strict);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().Is(ErrBackupAborted));
  EXPECT_EQ(aborted.error().Message(),
            "die sicherung wurde abgebrochen, weil objekte nicht gelesen werden konnten (1 objekte betroffen)");

  BackupRunOptions named = Backup("z", true);
  named.ParentBackupID = "nope";
  auto parent = RunBackup(named);
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error().Is(repository::ErrBackupNotInRepository));
  EXPECT_TRUE(HasPrefix(parent.error().Message(), "das angegebene elternbackup nope konnte nicht gelesen werden: "));
  // An incremental with no earlier backup of this source fails with its own error.
  auto noParent = RunBackup(Backup("w", true));
  ASSERT_FALSE(noParent);
  EXPECT_TRUE(noParent.error().Is(ErrNoParentBackup));
}

TEST_F(RunnerTest, RestoreTargetAndPrefix) {
  ASSERT_TRUE(RunBackup(Backup("b")));
  WriteFile(work / "full/one", "1");
  auto refused = RunRestore(Restore("b", work / "full"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTargetNotEmpty));
  // The message counts the one object already in the target.
  EXPECT_EQ(refused.error().Message(), "das zielverzeichnis enthält bereits daten (1 objekte in " + (work / "full") +
                                           "). Zum Überschreiben ist eine ausdrückliche Bestätigung nötig");

  RestoreRunOptions docs = Restore("b", work / "docs");
  docs.PathPrefix = "docs/";
  auto r = RunRestore(docs);
  ASSERT_TRUE(r) << r.error().Message();
  // Restored paths keep the docs/ component below the target.
  EXPECT_EQ(FilesBelow(work / "docs"), (std::vector<std::string>{"docs/a-b.txt", "docs/readme.TXT", "docs/sub/deep.txt"}));

  // The prefix is read as the pre-check reads it: blanks and every leading and trailing "/" aside.
  RestoreRunOptions slashes = Restore("b", work / "docs-slashes");
  slashes.PathPrefix = " /docs/ ";
  auto withSlashes = RunRestore(slashes);
  ASSERT_TRUE(withSlashes) << withSlashes.error().Message();
  EXPECT_EQ(FilesBelow(work / "docs-slashes"), FilesBelow(work / "docs"));

  RestoreRunOptions nothing = Restore("b", work / "n");
  // "doc" selects nothing because selection is by whole components, and "docs" does not match it.
  nothing.PathPrefix = "doc";
  auto n = RunRestore(nothing);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "das backup enthält nichts, was auf \"doc\" passt");

  // Overwriting replaces what is there through a temporary file.
  WriteFile(work / "docs/docs/a-b.txt", "local");
  RestoreRunOptions again = docs;
  again.OverwriteExisting = true;
  auto replaced = RunRestore(again);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  // All three selected files are written again, not only the one that differed.
  EXPECT_EQ(replaced->FilesRestored, 3);
  EXPECT_EQ(ReadAll(work / "docs/docs/a-b.txt"), "a-b");
}

// A resume skips the files at or before its position in byte order. The runner keeps the position
// only when that matches what an earlier run put in place: the files come in byte order, and those
// up to the position are still in the target. Otherwise it starts from the beginning, says so
// before writing, and the tree ends complete.
TEST_F(RunnerTest, ResumeKeepsItsPositionOnlyWhenTheSkippedFilesAreInPlace) {
  TempDir ordered;
  for (std::string name : {"a", "m", "z"}) WriteFile(ordered / name, name + name);
  // In byte order "a-b" comes before "a/z" because '-' (0x2D) sorts before '/' (0x2F).
  TempDir crossed;  // the walk writes "a/z" before "a-b", which sorts before it
  WriteFile(crossed / "a/z", "az");
  WriteFile(crossed / "a-b", "ab");
  WriteFile(crossed / "m", "mm");
  // Both sources are backed up under the ids the cases refer to.
  for (auto [id, source] : {std::pair{"ordered", &ordered}, std::pair{"crossed", &crossed}}) {
    BackupRunOptions b = Backup(id);
    b.SourcePath = source->path();
    ASSERT_TRUE(RunBackup(b));
  }
  struct Case {
    std::string name;
    std::string backup;
    std::string removed;  // below the target after a complete first run; "." the whole target
    std::string position;
    bool declined;
  };
  const std::vector<Case> cases = {
      {"in-place", "ordered", "", "m", false},
      {"one-lost", "ordered", "a", "m", true},
      {"target-gone", "ordered", ".", "m", true},
      {"out-of-byte-order", "crossed", "a-b", "a/z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = work / c.name;
    ASSERT_TRUE(RunRestore(Restore(c.backup, target)));
    // "." removes the whole target; otherwise only the named path below it.
    if (!c.removed.empty()) fs::remove_all(c.removed == "." ? fs::path(target) : fs::path(target) / c.removed);
    RestoreRunOptions again = Restore(c.backup, target);
    again.ResumeAfterPath = c.position;
    std::optional<bool> declined;
    std::string kept;
    again.BeforeWriting = [&](const RestoreStart& start) -> Status {
      declined = start.ResumeDeclined;
      kept = start.ResumeAfterPath;
      return Ok();
    };
    auto resumed = RunRestore(again);
    ASSERT_TRUE(resumed) << resumed.error().Message();
    ASSERT_TRUE(declined.has_value());
    EXPECT_EQ(*declined, c.declined);
    EXPECT_EQ(kept, c.declined ? "" : c.position);
    // Two skipped when the position is kept (a and m, or a-b and a/z), none when declined.
    EXPECT_EQ(resumed->SkippedResumed, c.declined ? 0 : 2);
    // Whatever the decision, the tree ends complete.
    EXPECT_EQ(Describe(target), Describe(c.backup == "ordered" ? ordered.path() : crossed.path()));
  }

  // A refusal before writing ends the run with it, and nothing is written.
  RestoreRunOptions refused = Restore("ordered", work / "abgelehnt");
  // The error from BeforeWriting comes back unchanged, and nothing is written below the target.
  refused.BeforeWriting = [](const RestoreStart&) -> Status { return Fail(Error("nicht jetzt")); };
  auto none = RunRestore(refused);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nicht jetzt");
  EXPECT_TRUE(FilesBelow(work / "abgelehnt").empty());
}

TEST(ExtensionTest, RankingAndSpecialNames) {
  // Extension e has 25 - e files, so .e00 has 25 and .e19 has 6.
  std::vector<DiscoveredEntry> entries;
  for (int e = 0; e < 25; ++e) {
    for (int n = 0; n < 25 - e; ++n) {
      entries.push_back(DiscoveredEntry{"", fmt::format("d/f{}.e{:02}", n, e), "file", 0, {}, "0644", ""});
    }
  }
  auto ranked = countFileExtensions(entries);
  // The twenty most frequent extensions plus the "(weitere)" key.
  EXPECT_EQ(ranked.size(), 21u);
  EXPECT_EQ(ranked.at(".e00"), 25);
  EXPECT_EQ(ranked.at(".e19"), 6);
  // .e20 to .e24 hold 5 + 4 + 3 + 2 + 1 = 15 files, counted under "(weitere)".
  EXPECT_EQ(ranked.at("(weitere)"), 15);
  EXPECT_FALSE(ranked.contains(".e20"));

  std::vector<DiscoveredEntry> special{
      {"", "a/b.tar.GZ", "file", 0, {}, "", ""}, {"", "a/.bashrc", "file", 0, {}, "", ""},
      {"", "a/name.", "file", 0, {}, "", ""},    {"", "x.d/plain", "file", 0, {}, "", ""},
      {"", "A.TXT", "file", 0, {}, "", ""},      {"", "b.txt", "file", 0, {}, "", ""},
      {"", "dir.x", "directory", 0, {}, "", ""},
  };
  // Only the part after the last dot counts, lower-cased; ".bashrc" counts as an extension, a
  // trailing dot gives ".", a dot in a directory name does not count, and directories are not
  // counted.
  EXPECT_EQ(countFileExtensions(special),
            (std::map<std::string, int64_t>{{".gz", 1}, {".bashrc", 1}, {".", 1}, {"(ohne)", 1}, {".txt", 2}}));
  std::map<std::string, int64_t> tie;
  // 21 extensions with equal counts, one more than are kept.
  for (int i = 0; i < 21; ++i) tie[fmt::format(".t{:02}", i)] = 1;
  auto cut = keepMostFrequentExtensions(tie);
  // Among equal counts the earlier keys in sorted order are kept here, and the one left over goes
  // to "(weitere)".
  EXPECT_TRUE(cut.contains(".t19"));
  EXPECT_FALSE(cut.contains(".t20"));
  EXPECT_EQ(cut.at("(weitere)"), 1);
}

}  // namespace
}  // namespace vantrel::runners
