// The verifier and the restore test on real repositories written by the backup runner: clean
// backups, damaged chunks and manifests, chains, and failures of the machine that must not be
// taken for damage of the backup.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runners/backup_runner.h"
#include "backupengine/test_support.h"
#include "core/hold.h"
#include "crypto/hash.h"
#include "repository/manifest.h"
#include "verification/restore_tester.h"
#include "verification/verifier.h"

namespace vantrel::verification {
namespace {

using namespace backupengine::enginetest;
namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

std::vector<std::string> ScratchDirsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(kScratchPrefix)) out.push_back(e.path().string());
  }
  return out;
}

// The open-file limit lowered to the lowest free descriptor, so that the next open fails with
// EMFILE; the old limit comes back with Restore() or at the end of the scope.
class OpenFileLimitAtLowest {
 public:
  OpenFileLimitAtLowest() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int lowest = ::dup(0);
    if (lowest < 0) return;
    ::close(lowest);
    struct rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~OpenFileLimitAtLowest() { Restore(); }
  bool Lowered() const { return lowered_; }
  bool Restore() {
    if (!lowered_) return true;
    lowered_ = false;
    return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
  }

 private:
  struct rlimit saved_ {};
  bool lowered_ = false;
};

class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(src / "big.bin", PseudoRandom(1500000, 7));
    Write(src / "a.txt", "alpha\n");
    Write(src / "docs/b.txt", "beta\n");
    Write(src / "docs/c.txt", "alpha\n");  // shares its chunk with a.txt
    ::symlink("a.txt", (src / "link").c_str());
    ASSERT_TRUE(Backup("full"));
  }

  // A backup of src with the backup runner; incremental ones name their parent.
  Result<runners::BackupRunResult> Backup(const std::string& id, const std::string& parent = "") {
    auto writable = OpenRepository(repoPath, false, log.logger);
    runners::BackupRunner runner{backupengine::NewEngine(writable, store, log.logger), log.logger};
    runners::BackupRunOptions o;
    o.BackupID = id;
    o.SourcePath = src.path();
    o.SourceName = "quelle";
    o.CompressionLevel = "fast";
    o.EncryptionEnabled = true;
    o.CreatedByVersion = "test";
    o.Incremental = !parent.empty();
    o.ParentBackupID = parent;
    auto r = runner.RunBackup(Context::Background(), o);
    EXPECT_TRUE(r) << r.error().Message();
    (void)writable->Close();
    return r;
  }

  std::shared_ptr<repository::LocalRepository> ReadOnly() { return OpenRepository(repoPath, true, log.logger); }
  Verifier NewVerifier() { return Verifier(ReadOnly(), store); }

  repository::Manifest ManifestOf(const std::string& id) {
    auto m = ReadOnly()->ReadManifest(Context::Background(), id);
    EXPECT_TRUE(m) << m.error().Message();
    return m.value_or(repository::Manifest{});
  }
  std::string ChunkFile(const repository::ChunkReference& ref) { return ReadOnly()->chunkPath(ref.ID.Text()).value(); }
  // The first chunk of the entry at path.
  const repository::ChunkReference& ChunkOf(const repository::Manifest& m, std::string_view path) {
    for (const auto& e : *m.Entries) {
      if (e.Path == path) return e.Chunks.at(0);
    }
    ADD_FAILURE() << path;
    return m.Entries->at(0).Chunks.at(0);
  }
  void FlipByte(const std::string& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(20);
    char c = 0;
    f.read(&c, 1);
    f.seekp(20);
    c = static_cast<char>(c ^ 0x01);
    f.write(&c, 1);
  }
  void RewriteManifest(repository::Manifest m) {
    m.ContentHash.clear();
    m.Complete = false;
    ASSERT_TRUE(repository::sealManifest(m));
    auto text = repository::encodeManifest(m);
    ASSERT_TRUE(text);
    Write(ReadOnly()->manifestPath(m.BackupID), *text, 0600);
  }

  RestoreTester Tester(FreeSpaceProbe probe = {}) {
    return RestoreTester{.repository = ReadOnly(), .secretStore = store, .logger = log.logger, .freeSpace = std::move(probe)};
  }

  TempDir src, work, scratchBase;
  CapturedLog log;
  std::string repoPath = NewRepositoryDir(work);
  std::shared_ptr<const crypto::SecretStore> store = NewSecretStore();
};

TEST_F(ChecksTest, CleanBackupPassesEveryCheck) {
  const auto m = ManifestOf("full");
  auto manifest = NewVerifier().VerifyBackup(Context::Background(), "full", "manifest");
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->Findings.empty());
  EXPECT_EQ(manifest->Summary(), "Das Manifest ist stimmig. Ob die Daten vorhanden sind, wurde nicht geprueft.");
  EXPECT_EQ(manifest->ChunksChecked, 0);

  auto presence = NewVerifier().VerifyBackup(Context::Background(), "full", "chunk_presence");
  auto integrity = NewVerifier().VerifyBackup(Context::Background(), "full", "chunk_integrity");
  ASSERT_TRUE(presence && integrity);
  // a.txt and docs/c.txt share their chunk: it is counted once.
  int64_t references = 0;
  for (const auto& e : *m.Entries) references += static_cast<int64_t>(e.Chunks.size());
  EXPECT_EQ(integrity->ChunksChecked, references - 1);
  EXPECT_EQ(presence->ChunksChecked, integrity->ChunksChecked);
  EXPECT_TRUE(integrity->IsClean());
  EXPECT_GT(integrity->BytesRead, 0);
  EXPECT_EQ(presence->BytesRead, 0);
  EXPECT_EQ(integrity->Summary(), fmt::format("Alle {} Bloecke sind vorhanden und unbeschaedigt.", integrity->ChunksChecked));
  EXPECT_GE(integrity->CompletedAt, integrity->StartedAt);

  auto chain = NewVerifier().VerifyChain(Context::Background(), "full");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->ChainLength, 1);
  EXPECT_EQ(chain->Summary(), "Die Kette aus 1 Backups ist vollstaendig.");
}

TEST_F(ChecksTest, DamagedAndMissingChunksAreFindings) {
  const auto m = ManifestOf("full");
  FlipByte(ChunkFile(ChunkOf(m, "big.bin")));
  fs::remove(ChunkFile(ChunkOf(m, "docs/b.txt")));

  auto presence = NewVerifier().VerifyBackup(Context::Background(), "full", "chunk_presence");
  ASSERT_TRUE(presence);
  ASSERT_EQ(presence->Findings.size(), 1u);
  EXPECT_EQ(presence->Findings[0].Code, "CHUNKS_MISSING");
  EXPECT_EQ(presence->Findings[0].Message, fmt::format("1 von {} Bloecken fehlen im Repository.", presence->ChunksChecked));
  EXPECT_EQ(presence->Findings[0].Detail, "docs/b.txt");
  EXPECT_EQ(presence->Summary(), fmt::format("UNVOLLSTAENDIG: 1 von {} Bloecken fehlen.", presence->ChunksChecked));

  auto integrity = NewVerifier().VerifyBackup(Context::Background(), "full", "chunk_integrity");
  ASSERT_TRUE(integrity);
  ASSERT_EQ(integrity->Findings.size(), 2u);
  EXPECT_EQ(integrity->Findings[0].Code, "CHUNKS_MISSING");
  EXPECT_EQ(integrity->Findings[1].Code, "CHUNKS_CORRUPTED");
  EXPECT_EQ(integrity->Findings[1].Severity, "corruption");
  EXPECT_EQ(integrity->Findings[1].Detail, "big.bin");
  EXPECT_EQ(integrity->ChunksCorrupted, 1);
  EXPECT_EQ(integrity->Summary(), fmt::format("BESCHAEDIGT: 1 von {} Bloecken sind beschaedigt.", integrity->ChunksChecked));

  // Cancelled before the first chunk: no verdict on the chunks.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = NewVerifier().VerifyBackup(ctx, "full", "chunk_integrity");
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(cancelled->Findings.size(), 1u);
  EXPECT_EQ(cancelled->Findings[0].Code, "VERIFICATION_CANCELLED");
}

// Ends a context when the repository logs a damaged chunk: a stop in the middle of a check.
class CancelOnDamagedChunk final : public logging::Output {
 public:
  explicit CancelOnDamagedChunk(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void WriteLine(std::string_view line) override {
    if (line.find("beschädigter chunk erkannt") != std::string_view::npos) cancel_();
  }

 private:
  CancelFunc cancel_;
};

// A check stopped after some chunks keeps the chunks it found missing or damaged and the bytes
// it read, and gives no verdict on them.
TEST_F(ChecksTest, StoppedChunkCheckKeepsWhatItCounted) {
  const auto m = ManifestOf("full");
  std::vector<const repository::ChunkReference*> distinct;
  std::set<std::string> seen;
  for (const auto& e : *m.Entries) {
    for (const auto& ref : e.Chunks) {
      if (seen.insert(ref.ID.Text()).second) distinct.push_back(&ref);
    }
  }
  ASSERT_GE(distinct.size(), 3u);
  // The first chunk goes missing, the last one is damaged and stops the check once it is read;
  // every chunk before the last one was taken up by then and is counted.
  fs::remove(ChunkFile(*distinct.front()));
  FlipByte(ChunkFile(*distinct.back()));
  int64_t soundBytes = 0;
  for (size_t i = 1; i + 1 < distinct.size(); ++i) soundBytes += static_cast<int64_t>(fs::file_size(ChunkFile(*distinct[i])));

  auto [ctx, cancel] = WithCancel(Context::Background());
  logging::Logger stopping = logging::New(std::make_shared<CancelOnDamagedChunk>(cancel), "test", "info", "json");
  Verifier verifier(OpenRepository(repoPath, true, stopping), store);
  auto r = verifier.VerifyBackup(ctx, "full", "chunk_integrity");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Findings.size(), 1u);
  EXPECT_EQ(r->Findings[0].Code, "VERIFICATION_CANCELLED");
  EXPECT_EQ(r->ChunksChecked, static_cast<int64_t>(distinct.size()));
  EXPECT_EQ(r->ChunksMissing, 1);
  EXPECT_EQ(r->ChunksCorrupted, 1);
  EXPECT_EQ(r->BytesRead, soundBytes);
}

// The chunks are read on several threads: every damaged chunk is counted once, and the paths
// named are the first ones in manifest order whichever thread met them.
TEST_F(ChecksTest, ManyDamagedChunksAreCountedInManifestOrder) {
  for (int i = 0; i < 40; ++i) Write(src / fmt::format("many/f{:02}", i), fmt::format("datei {} {}\n", i, std::string(64, 'x')));
  ASSERT_TRUE(Backup("wide"));
  const auto m = ManifestOf("wide");
  std::vector<std::string> corrupted, missing;
  for (const auto& e : *m.Entries) {
    if (!e.Path.starts_with("many/f")) continue;
    const int i = std::stoi(e.Path.substr(6));
    if (i % 10 == 0) {
      fs::remove(ChunkFile(e.Chunks.at(0)));
      missing.push_back(e.Path);
    } else if (i % 2 == 1) {
      FlipByte(ChunkFile(e.Chunks.at(0)));
      corrupted.push_back(e.Path);
    }
  }
  ASSERT_EQ(corrupted.size(), 20u);
  ASSERT_EQ(missing.size(), 4u);
  auto r = NewVerifier().VerifyBackup(Context::Background(), "wide", "chunk_integrity");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ChunksCorrupted, 20);
  EXPECT_EQ(r->ChunksMissing, 4);
  ASSERT_EQ(r->Findings.size(), 2u);
  EXPECT_EQ(r->Findings[0].Detail, fmt::format("{}", fmt::join(missing, ", ")));
  EXPECT_EQ(r->Findings[1].Detail,
            fmt::format("{} und 15 weitere", fmt::join(std::vector(corrupted.begin(), corrupted.begin() + 5), ", ")));
}

TEST_F(ChecksTest, UnreadableManifestIsTheOnlyFinding) {
  fs::remove(ReadOnly()->manifestPath("full"));
  auto r = NewVerifier().VerifyBackup(Context::Background(), "full", "chunk_integrity");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Findings.size(), 1u);
  EXPECT_EQ(r->Findings[0].Code, "MANIFEST_UNREADABLE");
  EXPECT_FALSE(r->Findings[0].Detail.empty());
  EXPECT_EQ(r->Summary(), "UNVOLLSTAENDIG: 0 von 0 Bloecken fehlen.");
}

// A reference without a stored digest is proven by its plaintext; the stored bytes are compressed
// and encrypted and never hash to the chunk's identifier.
TEST_F(ChecksTest, ChunkWithoutStoredDigestIsCheckedByItsPlaintext) {
  repository::Manifest m = ManifestOf("full");
  for (auto& e : *m.Entries) {
    for (auto& c : e.Chunks) c.StoredDigest = repository::HexDigest();
  }
  RewriteManifest(m);
  auto clean = NewVerifier().VerifyBackup(Context::Background(), "full", "chunk_integrity");
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_TRUE(clean->Findings.empty()) << clean->Findings[0].Message;

  FlipByte(ChunkFile(ChunkOf(m, "big.bin")));
  auto damaged = NewVerifier().VerifyBackup(Context::Background(), "full", "chunk_integrity");
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->ChunksCorrupted, 1);
  // Without the data key the chunk cannot be opened: that is this machine's lack, not damage.
  auto keyless = Verifier(ReadOnly(), nullptr).VerifyBackup(Context::Background(), "full", "chunk_integrity");
  EXPECT_FALSE(keyless);
}

TEST_F(ChecksTest, ChainsWalkToTheirFullBackup) {
  Write(src / "a.txt", "alpha 2\n");
  ASSERT_TRUE(Backup("mitte", "full"));
  Write(src / "a.txt", "alpha 3\n");
  ASSERT_TRUE(Backup("oben", "mitte"));
  auto whole = NewVerifier().VerifyChain(Context::Background(), "oben");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->ChainLength, 3);
  EXPECT_TRUE(whole->Findings.empty());

  // A manifest that vanished on its own breaks the chain.
  const std::string middle = ReadOnly()->manifestPath("mitte");
  const std::string saved = fmt::format("{}.saved", work / "m");
  fs::copy_file(middle, saved);
  fs::remove(middle);
  auto broken = NewVerifier().VerifyChain(Context::Background(), "oben");
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->Findings.size(), 1u);
  EXPECT_EQ(broken->Findings[0].Code, "CHAIN_BROKEN");
  EXPECT_EQ(broken->Findings[0].Message, "Das Elternbackup mitte der Kette fehlt. Die Kette ist unterbrochen.");
  EXPECT_EQ(broken->Findings[0].Detail, "mitte");
  EXPECT_EQ(broken->ChainLength, 1);
  EXPECT_EQ(broken->Summary(), "UNVOLLSTAENDIG: 0 von 0 Bloecken fehlen.");
  fs::copy_file(saved, middle);

  // A deletion through the repository (retention) leaves a self-contained member complete.
  {
    auto writable = OpenRepository(repoPath, false, log.logger);
    ASSERT_TRUE(writable->DeleteBackup(Context::Background(), "mitte"));
    (void)writable->Close();
  }
  auto afterDeletion = NewVerifier().VerifyChain(Context::Background(), "oben");
  ASSERT_TRUE(afterDeletion);
  EXPECT_TRUE(afterDeletion->Findings.empty()) << afterDeletion->Findings[0].Message;
  EXPECT_EQ(afterDeletion->ChainLength, 1);

  // A parent that points back to its child.
  repository::Manifest full = ManifestOf("full");
  full.ParentBackupID = "full";
  RewriteManifest(full);
  auto cycle = NewVerifier().VerifyChain(Context::Background(), "full");
  ASSERT_TRUE(cycle);
  ASSERT_EQ(cycle->Findings.size(), 1u);
  EXPECT_EQ(cycle->Findings[0].Code, "CHAIN_CYCLE");
  EXPECT_EQ(cycle->Summary(), "BESCHAEDIGT: 0 von 0 Bloecken sind beschaedigt.");
}

// Too many open files says nothing about the backup: the check fails instead of finding damage.
TEST_F(ChecksTest, TooManyOpenFilesIsNoFinding) {
  Verifier verifier = NewVerifier();
  OpenFileLimitAtLowest limit;
  ASSERT_TRUE(limit.Lowered());
  auto backup = verifier.VerifyBackup(Context::Background(), "full", "chunk_integrity");
  auto chain = verifier.VerifyChain(Context::Background(), "full");
  ASSERT_TRUE(limit.Restore());
  ASSERT_FALSE(backup) << (backup->Findings.empty() ? "" : backup->Findings[0].Code);
  EXPECT_EQ(backup.error().Errno(), EMFILE) << backup.error().Message();
  EXPECT_FALSE(chain);
}

TEST_F(ChecksTest, RestoreTestComparesTheRestoredFiles) {
  auto r = Tester().RunTest(Context::Background(), "full", "", scratchBase.path(), false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Findings.empty()) << r->Findings[0].Message;
  EXPECT_EQ(r->FilesRestored, 4);
  EXPECT_EQ(r->FilesCompared, 4);
  EXPECT_EQ(r->BytesRestored, 1500000 + 17);
  EXPECT_EQ(r->Summary(), "Das Backup wurde zurueckgeschrieben und gegen das Original verglichen.");
  EXPECT_GT(r->DurationSeconds, 0);
  EXPECT_TRUE(ScratchDirsIn(scratchBase.path()).empty());

  auto partial = Tester().RunTest(Context::Background(), "full", "docs/", scratchBase.path(), false);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->FilesCompared, 2);
  ASSERT_EQ(partial->Findings.size(), 1u);
  EXPECT_EQ(partial->Findings[0].Message,
            "Geprueft wurde nur der Teilbaum \"docs/\". Ein Teiltest belegt nicht die Wiederherstellbarkeit des "
            "gesamten Backups.");

  FlipByte(ChunkFile(ChunkOf(ManifestOf("full"), "big.bin")));
  auto damaged = Tester().RunTest(Context::Background(), "full", "", scratchBase.path(), false);
  ASSERT_TRUE(damaged);
  ASSERT_EQ(damaged->Findings.size(), 1u);
  EXPECT_EQ(damaged->Findings[0].Code, "RESTORE_FAILED");
  EXPECT_EQ(damaged->Summary(),
            "FEHLGESCHLAGEN: Das Backup liess sich nicht vollstaendig zurueckschreiben. Die Befunde nennen die "
            "betroffenen Objekte.");
  EXPECT_TRUE(ScratchDirsIn(scratchBase.path()).empty());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = Tester().RunTest(ctx, "full", "", scratchBase.path(), false);
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(cancelled->Findings.size(), 1u);
  EXPECT_EQ(cancelled->Findings[0].Code, "TEST_CANCELLED");

  // A test whose job another instance may have taken over stops as well, and blames the backup
  // for nothing.
  struct LostHold final : Hold {
    Status Check() const override { return Fail(Errorf("{}: im test", ErrHoldLost)); }
  };
  auto lost = Tester().RunTest(WithHold(Context::Background(), std::make_shared<LostHold>()), "full", "",
                               scratchBase.path(), false);
  ASSERT_TRUE(lost) << lost.error().Message();
  ASSERT_EQ(lost->Findings.size(), 1u);
  EXPECT_EQ(lost->Findings[0].Code, "TEST_CANCELLED");
  EXPECT_TRUE(ScratchDirsIn(scratchBase.path()).empty());
}

TEST_F(ChecksTest, ScratchDirectoryFollowsTMPDIR) {
  const char* old = ::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", scratchBase.path().c_str(), 1);
  std::string seen;
  auto r = Tester([&](const std::string& dir) -> Result<int64_t> {
             seen = dir;
             return availableBytes(dir);
           }).RunTest(Context::Background(), "full", "", "", false);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(r);
  EXPECT_TRUE(seen.starts_with(scratchBase / std::string(kScratchPrefix))) << seen;
  EXPECT_FALSE(fs::exists(seen));
}

// Too little space for the backup fails the test before it starts, not the backup.
TEST_F(ChecksTest, ShortScratchSpaceFailsTheTestNotTheBackup) {
  auto r = Tester([](const std::string&) -> Result<int64_t> { return int64_t{1000}; })
               .RunTest(Context::Background(), "full", "", scratchBase.path(), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("1000 byte frei"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(ScratchDirsIn(scratchBase.path()).empty());
}

// The scratch directory on a small file system that runs full during the restore: no space is an
// error of this machine, never RESTORE_FAILED.
TEST_F(ChecksTest, FullScratchFileSystemFailsTheTestNotTheBackup) {
  const std::string mnt = scratchBase / "klein";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "tmpfs mount: " << std::strerror(errno);
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  }
  auto r = Tester([](const std::string&) -> Result<int64_t> { return int64_t{1} << 40; })
               .RunTest(Context::Background(), "full", "", mnt, false);
  const bool empty = ScratchDirsIn(mnt).empty();
  ::umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_FALSE(r) << (r->Findings.empty() ? "" : r->Findings[0].Code + ": " + r->Findings[0].Detail);
  EXPECT_EQ(r.error().Errno(), ENOSPC) << r.error().Message();
  EXPECT_TRUE(empty);
}

// Directories restored read-only are removed with the rest, also for a user that root's
// privileges do not cover, and a link inside is removed, not followed.
TEST_F(ChecksTest, ScratchWithReadOnlyDirectoriesIsRemoved) {
  Write(src / "fest/innen.txt", "innen\n");
  ::chmod((src / "fest").c_str(), 0555);
  ASSERT_TRUE(Backup("fest"));
  ::chmod((src / "fest").c_str(), 0755);
  auto r = Tester().RunTest(Context::Background(), "fest", "", scratchBase.path(), false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->IsClean());
  EXPECT_TRUE(ScratchDirsIn(scratchBase.path()).empty());

  // The same removal as an unprivileged owner, who cannot unlink inside a read-only directory.
  const std::string base = scratchBase / "fremd";
  const std::string outside = scratchBase / "draussen";
  Write(fs::path(outside) / "bleibt.txt", "x");
  fs::create_directories(base);
  ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(scratchBase.path().c_str(), 0755), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string tree = base + "/vantrel-restoretest-x";
    if (::mkdir(tree.c_str(), 0700) != 0 || ::mkdir((tree + "/ro").c_str(), 0700) != 0) ::_exit(3);
    int fd = ::open((tree + "/ro/datei").c_str(), O_WRONLY | O_CREAT, 0400);
    if (fd < 0) ::_exit(4);
    ::close(fd);
    if (::symlink(outside.c_str(), (tree + "/ro/verweis").c_str()) != 0) ::_exit(5);
    ::chmod((tree + "/ro").c_str(), 0555);
    ::chmod(tree.c_str(), 0500);
    ::_exit(removeTree(tree) && ::access(tree.c_str(), F_OK) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(fs::path(outside) / "bleibt.txt"));
}

// A process killed during its test leaves its scratch directory; the next test removes it.
TEST_F(ChecksTest, AbandonedScratchOfDeadProcessesIsRemoved) {
  const std::string dead = scratchBase / (std::string(kScratchPrefix) + "999999999-abcdef");
  const std::string alive = scratchBase / fmt::format("{}{}-abcdef", kScratchPrefix, ::getppid());
  Write(fs::path(dead) / "rest/datei", "x");
  fs::create_directories(alive);
  auto r = Tester().RunTest(Context::Background(), "full", "", scratchBase.path(), false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
}

// The restored files are hashed on several threads; the counts are exact and the paths named are
// the first ones in manifest order, whichever thread read them. Entries without content (a
// directory, a link, a file without a recorded hash) are not compared.
TEST(RestoredFileComparisonTest, CountsAndNamesTheFirstPathsInManifestOrder) {
  TempDir scratch;
  repository::Manifest m;
  m.Entries.emplace();
  const std::set<int> mismatched{2, 5, 7, 11, 13, 17, 19}, missing{3, 8, 14};
  for (int i = 0; i < 20; ++i) {
    const std::string path = fmt::format("d{}/f{:02}", i % 3, i);
    const std::string content = fmt::format("inhalt {}\n", i);
    if (!missing.contains(i)) Write(scratch / path, mismatched.contains(i) ? content + "x" : content);
    m.Entries->push_back({.Path = path, .EntryType = "file", .SizeBytes = 0, .ModifiedAt = {}, .Mode = "0644",
                          .LinkTarget = {}, .Chunks = {}, .ContentHash = crypto::Sha256Hex(content)});
  }
  Write(scratch / "ohne", "kein hash");
  m.Entries->push_back({.Path = "ohne", .EntryType = "file", .SizeBytes = 0, .ModifiedAt = {}, .Mode = "0644",
                        .LinkTarget = {}, .Chunks = {}, .ContentHash = {}});
  m.Entries->push_back({.Path = "d0", .EntryType = "directory", .SizeBytes = 0, .ModifiedAt = {}, .Mode = "0755",
                        .LinkTarget = {}, .Chunks = {}, .ContentHash = {}});

  struct Case {
    std::string prefix;
    int64_t compared, mismatches, absent;
    std::string mismatchPaths, missingPaths;
  };
  for (const Case& c : {
           Case{"", 17, 7, 3, "d2/f02, d2/f05, d1/f07, d2/f11, d1/f13 und 2 weitere", "d0/f03, d2/f08, d2/f14"},
           Case{"d1", 7, 3, 0, "d1/f07, d1/f13, d1/f19", ""},
           Case{"d0/f03", 0, 0, 1, "", "d0/f03"},
       }) {
    SCOPED_TRACE(c.prefix);
    RestoreTestReport report;
    ASSERT_TRUE(compareRestoredFiles(Context::Background(), m, scratch.path(), c.prefix, report));
    EXPECT_EQ(report.FilesCompared, c.compared);
    EXPECT_EQ(report.FilesMismatched, c.mismatches);
    EXPECT_EQ(report.ChunksMissing, c.absent);
    std::map<std::string, std::string> details;
    for (const Finding& f : report.Findings) details[f.Code] = f.Detail;
    EXPECT_EQ(details.contains("CONTENT_MISMATCH") ? details["CONTENT_MISMATCH"] : "", c.mismatchPaths);
    EXPECT_EQ(details.contains("RESTORED_FILE_MISSING") ? details["RESTORED_FILE_MISSING"] : "", c.missingPaths);
  }

  // Too many open files is this machine's failure, whichever reader met it.
  OpenFileLimitAtLowest limit;
  ASSERT_TRUE(limit.Lowered());
  RestoreTestReport report;
  auto st = compareRestoredFiles(Context::Background(), m, scratch.path(), "", report);
  ASSERT_TRUE(limit.Restore());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EMFILE) << st.error().Message();
}

// The scratch tree is removed on several threads: every level of a deep and wide tree goes, also
// below read-only directories, and a link to a directory outside is removed, not followed.
TEST(ScratchRemovalTest, RemovesDeepAndWideTreesWithoutFollowingLinks) {
  TempDir base;
  const fs::path outside = base / "draussen";
  Write(outside / "bleibt.txt", "x");
  const fs::path tree = base / "baum";
  for (int i = 0; i < 40; ++i) {
    const fs::path dir = tree / fmt::format("a{}", i % 4) / fmt::format("b{}", i % 7) / "c/d/e";
    Write(dir / fmt::format("f{}", i), "inhalt");
    Write(tree / fmt::format("a{}", i % 4) / fmt::format("g{}", i), "");
  }
  fs::create_directories(tree / "leer/leer/leer");
  ASSERT_EQ(::symlink(outside.c_str(), (tree / "a1/b1/verweis").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree / "a2/rohr").c_str(), 0600), 0);
  ::chmod((tree / "a3/b3/c").c_str(), 0555);
  ::chmod((tree / "a0").c_str(), 0500);
  ASSERT_TRUE(removeTree(tree.string()));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "bleibt.txt"));
  EXPECT_TRUE(removeTree(tree.string())) << "a missing tree is no error";
}

TEST(MatchesPrefixTest, Subtrees) {
  for (std::string_view prefix : {"etc/", "/etc", "etc"}) {
    EXPECT_TRUE(matchesPrefix("etc", prefix));
    EXPECT_TRUE(matchesPrefix("etc/passwd", prefix));
    EXPECT_FALSE(matchesPrefix("etcetera", prefix));
  }
  EXPECT_TRUE(matchesPrefix("irgendwas", ""));
}

}  // namespace
}  // namespace vantrel::verification
