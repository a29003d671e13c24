/*
 * Tests of opening, locking, identifier rules, atomic writes and defensive reading of a
 * LocalRepository, run against fresh temporary directories made by the fixture helpers
 * (NewRepositoryDir, MustOpen, Opts). Error cases are checked by their sentinel (Is) and by their
 * exact message text, so any change to a message's wording has to be made here too.
 * FaultyFileSystem is passed in through OpenOptions::Files to make chosen file operations fail
 * with a chosen errno. Special files and sparse oversized files are placed where the repository
 * expects its own files, to show that each reader fails at once with its own error.
 */
#include "repository/repository.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "repository/holds.h"
#include "repository/test_fixture.h"
#include "testing/special_files.h"

namespace vantrel::repository {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(OpenTest, CreatedRepositoryOpensForWritingAndASecondWriterIsBusyWithTheHoldersDetails) {
  TempDir dir;
  std::string path = NewRepositoryDir(dir);
  auto first = MustOpen(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsWritable());
  EXPECT_EQ(first->RootPath(), path);
  EXPECT_EQ(first->Descriptor().Name, "repo");
  EXPECT_TRUE(Exists(dir / "repo/repository.lock"));

  // The second writer runs in this same process, so the holder's details in the busy message name
  // this process's id.
  auto second = Open(Context::Background(), path, false, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrRepositoryBusy));
  EXPECT_THAT(second.error().Message(),
              StartsWith(std::string(ErrRepositoryBusy.Text()) + " (Prozess " + std::to_string(::getpid()) + " auf "));
  EXPECT_THAT(second.error().Message(), HasSubstr(", seit "));
  EXPECT_TRUE(first->IsWritable()) << "the holder is not disturbed";

  // A reader takes no lock and may run beside the writer.
  auto reader = Open(Context::Background(), path, true, {});
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_FALSE((*reader)->IsWritable());

  ASSERT_TRUE(first->Close());
  // Close after the lock was already released must still succeed, so callers may close on every
  // path without tracking whether they did so already.
  ASSERT_TRUE(first->Close()) << "closing twice is harmless";
  EXPECT_FALSE(Exists(dir / "repo/repository.lock"));
  auto third = Open(Context::Background(), path, false, {});
  EXPECT_TRUE(third) << "the lock is free again";
}

// The operator tool writes what Open expects. "--hardened" is the option the security inspection
// recommends; "--immutable" is its older name.
TEST(OpenTest, RepositoryMadeByTheOperatorToolOpens) {
  // The tool is located from the running test binary: three parent directories up, then
  // bin/vantrel-repo. The test stops right away when the tool has not been built there.
  std::filesystem::path tool =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "bin" / "vantrel-repo";
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  struct Case {
    const char* option;
    bool immutable;
  };
  // Both spellings of the option and the single-dash form give an immutable repository; an empty
  // option string gives a mutable one.
  for (const Case& c : {Case{"--hardened", true}, Case{"--immutable", true}, Case{"-hardened", true}, Case{"", false}}) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    std::string path = dir / "made-by-tool";
    std::string command = tool.string() + " create " + path + " --name Archiv " + c.option + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Creating the same repository a second time must fail, which shows that create never
    // overwrites an existing descriptor.
    EXPECT_NE(std::system(command.c_str()), 0) << "an existing repository is left alone";
    auto repo = MustOpen(path);
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->Descriptor().Name, "Archiv");
    EXPECT_EQ(repo->Descriptor().Immutable, c.immutable);
    // The tool writes a repository id of 36 characters. Open only rejects an empty id, so the
    // length is pinned here.
    EXPECT_EQ(repo->Descriptor().RepositoryID.size(), 36u);
    EXPECT_TRUE(repo->IsWritable());
  }
  TempDir dir;
  // An unknown option must make the tool fail before it creates anything at the target path.
  std::string unknown = tool.string() + " create " + (dir / "x") + " --gehaertet 2>/dev/null";
  EXPECT_NE(std::system(unknown.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// A lock file whose content cannot be decoded still blocks the opener, but gives the bare busy
// text with no holder details.
TEST(OpenTest, GarbledLockGivesTheBareBusyError) {
  TempDir dir;
  std::string path = NewRepositoryDir(dir);
  WriteAll(dir / "repo/repository.lock", "not json");
  auto repo = Open(Context::Background(), path, false, {});
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().Message(), ErrRepositoryBusy.Text());
}

TEST(OpenTest, DescriptorProblems) {
  struct Case {
    const char* name;
    const char* descriptor;  // nullptr: no descriptor at all
    const Sentinel* sentinel;
    std::string suffix;
  };
  const std::string good = R"("identifier":"vantrel-repository","repository_id":"r1")";
  std::vector<Case> cases = {
      {"not json", "{nope", &ErrNotARepository, ": der descriptor ist unlesbar"},
      {"version 2", R"({"identifier":"vantrel-repository","format_version":2,"hash_algorithm":"sha256","repository_id":"r"})",
       &ErrUnsupportedFormat, ": gefunden wurde Version 2, unterstützt wird bis Version 1"},
      {"version missing", R"({"identifier":"vantrel-repository","hash_algorithm":"sha256","repository_id":"r"})",
       &ErrUnsupportedFormat, ": die Formatversion 0 ist ungültig"},
      {"hash upper case", R"({"identifier":"vantrel-repository","format_version":1,"hash_algorithm":"SHA256","repository_id":"r"})",
       &ErrUnsupportedFormat, ": das Hashverfahren \"SHA256\" ist unbekannt"},
      {"empty id", R"({"identifier":"vantrel-repository","format_version":1,"hash_algorithm":"sha256"})",
       &ErrNotARepository, ": dem Repository fehlt seine Kennung"},
      {"wrong identifier first", R"({"identifier":"other","format_version":7})", &ErrNotARepository, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir / "format/repository.json", c.descriptor);
    auto repo = Open(Context::Background(), dir.path(), false, {});
    ASSERT_FALSE(repo);
    EXPECT_TRUE(repo.error().Is(*c.sentinel));
    EXPECT_EQ(repo.error().Message(), std::string(c.sentinel->Text()) + c.suffix);
    // Even a writable Open creates no directories when the descriptor fails, because the
    // descriptor is validated before anything is made.
    EXPECT_FALSE(Exists(dir / "manifests")) << "nothing is created";
  }
}

TEST(OpenTest, MissingDescriptorAndPathBelowAFile) {
  TempDir dir;
  auto missing = Open(Context::Background(), dir.path(), false, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), std::string(ErrNotARepository.Text()) + ": " + dir.path());
  EXPECT_FALSE(Exists(dir / "manifests"));

  WriteAll(dir / "file", "x");
  // Below a regular file, the descriptor cannot be read for a reason other than absence. This is
  // reported as a read failure and not as "not a repository".
  auto belowFile = Open(Context::Background(), dir / "file", true, {});
  ASSERT_FALSE(belowFile);
  EXPECT_FALSE(belowFile.error().Is(ErrNotARepository));
  EXPECT_THAT(belowFile.error().Message(), StartsWith("der repository-descriptor konnte nicht gelesen werden: "));
}

TEST(OpenTest, ReadOnlyOpenCreatesNothingAndListsNoBackups) {
  TempDir dir;
  WriteAll(dir / "format/repository.json",
           R"({"identifier":"vantrel-repository","format_version":1,"hash_algorithm":"sha256","repository_id":"r"})");
  auto repo = MustOpen(dir.path(), Opts(true));
  ASSERT_TRUE(repo);
  auto ids = repo->ListManifestBackupIDs();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_FALSE(Exists(dir / "manifests"));
  EXPECT_FALSE(Exists(dir / "repository.lock"));
  ASSERT_TRUE(repo->Close());
}

// Someone removed our lock file by hand and another process took the lock since: our release must
// leave their lock alone.
TEST(LockTest, ReleaseRemovesOnlyOurOwnLockFile) {
  TempDir dir;
  std::string path = NewRepositoryDir(dir);
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  std::string lock = dir / "repo/repository.lock";
  // With the lock file removed by hand, a second writer can take the lock while the first instance
  // is still open.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  auto other = MustOpen(path);
  ASSERT_TRUE(other);
  // The other holder's lock content is kept, so the check after Close can show it was neither
  // removed nor rewritten.
  std::string theirs = ReadAll(lock);

  ASSERT_TRUE(repo->Close());
  ASSERT_TRUE(Exists(lock)) << "the other holder's lock file must stay";
  EXPECT_EQ(ReadAll(lock), theirs);
  auto third = Open(Context::Background(), path, false, {});
  // The lock now belongs to the other instance, so a third writer is still refused.
  EXPECT_FALSE(third);
  ASSERT_TRUE(other->Close());
  EXPECT_FALSE(Exists(lock));
}

TEST(LockTest, CloseAfterTheLockFileVanishedSucceedsAndTheInstanceIsReadOnly) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  ASSERT_EQ(::unlink((dir / "repo/repository.lock").c_str()), 0);
  // Close succeeds even though the lock file is gone. Afterwards the instance holds no lock, so a
  // write session is refused as on a read-only instance.
  EXPECT_TRUE(repo->Close());
  auto w = repo->BeginBackup(Context::Background(), "b1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "das repository wurde nur lesend geöffnet und kann nicht beschrieben werden");
}

TEST(IdentifierTest, BackupIdentifiers) {
  struct Case {
    std::string id;
    std::string suffix;  // empty: accepted
  };
  const std::string forbidden = ": die kennung enthält unzulässige zeichen";
  // Empty is reported before anything else. The character check runs before the length check,
  // which is why 69 a's followed by a slash report forbidden characters and not excess length.
  // Dots are refused even when single, and non-ASCII letters are refused. Exactly 64 characters is
  // the longest id that is accepted.
  std::vector<Case> cases = {
      {"", ": die kennung ist leer"},
      {"a/b", forbidden},
      {"a\\b", forbidden},
      {"a..b", forbidden},
      {"a.b", forbidden},
      {"a b", forbidden},
      {"straße", forbidden},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), ": die kennung ist zu lang"},
      {std::string(69, 'a') + "/", forbidden},
      {"Backup_2024-05-01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = validateBackupIdentifier(c.id);
    if (c.suffix.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrInvalidBackupIdentifier));
      EXPECT_EQ(st.error().Message(), std::string(ErrInvalidBackupIdentifier.Text()) + c.suffix);
    }
  }
}

TEST(IdentifierTest, ChunkIdentifiersAndPath) {
  // The length is checked first. A 64-character id with one upper-case letter then fails on its
  // characters, so only lower-case characters pass.
  auto short63 = validateChunkIdentifier(std::string(63, 'a'));
  ASSERT_FALSE(short63);
  EXPECT_EQ(short63.error().Message(),
            std::string(ErrInvalidChunkIdentifier.Text()) + ": die kennung hat 63 zeichen, erwartet werden 64");
  auto upper = validateChunkIdentifier(std::string(63, 'a') + "A");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(),
            std::string(ErrInvalidChunkIdentifier.Text()) + ": die kennung enthält ein unzulässiges zeichen");
  // A fixed expected value, so any change in how chunk identifiers are computed from bytes shows
  // up here.
  EXPECT_EQ(computeChunkIdentifier("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempDir dir;
  WriteAll(dir / "format/repository.json",
           R"({"identifier":"vantrel-repository","format_version":1,"hash_algorithm":"sha256","repository_id":"r","chunk_fanout_depth":3})");
  auto repo = MustOpen(dir.path(), Opts(true));
  std::string id = "ab12" + std::string(60, '0');
  auto path = repo->chunkPath(id);
  ASSERT_TRUE(path);
  // The expected path puts the chunk under two directory levels, named by the first two and the
  // next two characters of its id.
  EXPECT_EQ(*path, dir.path() + "/chunks/ab/12/" + id);
  // The Result counts as false only on an error. An id of ten characters is therefore refused as
  // invalid, not looked up and answered with false.
  EXPECT_FALSE(repo->HasChunk(Context::Background(), std::string(10, 'z')));
}

TEST(ListTest, OnlyManifestFilesCountSortedByBytes) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  // Only files named <id>.manifest.json with a non-empty id count. The hold file, the bare
  // ".manifest.json", a temporary file and (below) a directory with a manifest name are all
  // skipped.
  for (const char* name : {"b.manifest.json", "a.manifest.json", "a.hold.json", ".manifest.json", ".tmp-123"}) {
    WriteAll(dir / (std::string("repo/manifests/") + name), "{}");
  }
  std::filesystem::create_directory(dir / "repo/manifests/c.manifest.json");
  auto ids = repo->ListManifestBackupIDs();
  ASSERT_TRUE(ids);
  // The files were written with b first, but the list comes back sorted by bytes.
  EXPECT_THAT(*ids, ::testing::ElementsAre("a", "b"));
}

TEST(AtomicWriteTest, FailuresLeaveTheOldContentAndNoTemporaryFile) {
  struct Case {
    const char* op;
    int err;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"open", ENOSPC, "die temporäre datei konnte nicht angelegt werden: "},
      {"write", ENOSPC, "die daten konnten nicht geschrieben werden: "},
      {"chmod", EPERM, "die dateirechte konnten nicht gesetzt werden: "},
      {"fsync", EIO, "die daten konnten nicht dauerhaft gesichert werden: "},
      {"close", EIO, "die temporäre datei konnte nicht geschlossen werden: "},
      {"rename", ENOSPC, "die datei konnte nicht an ihren platz gebracht werden: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    TempDir dir;
    std::string path = NewRepositoryDir(dir);
    auto files = std::make_shared<FaultyFileSystem>();
    auto repo = MustOpen(path, Opts(false, {}, nullptr, files));
    std::string target = dir / "repo/indexes/catalog.json";
    WriteAll(target, "old");
    // The fault hits only the temporary file (its base name starts with ".tmp-"). For rename it
    // also matches the target path, so the case fails whichever of the two paths the file layer
    // reports.
    files->fault = [&](std::string_view op, const std::string& p) -> std::optional<int> {
      if (op == c.op && BaseName(p).starts_with(".tmp-")) return c.err;
      if (op == c.op && op == "rename" && p == target) return c.err;
      return std::nullopt;
    };
    auto st = repo->writeFileAtomically(target, "new", 0600);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.prefix));
    // The errno of the failed step is kept in the error as well as being named in the message
    // prefix.
    EXPECT_EQ(st.error().Errno(), c.err);
    EXPECT_EQ(ReadAll(target), "old");
    // Each failing step must remove the temporary file, and the old content must stay, because the
    // rename never happened.
    EXPECT_THAT(TempFilesBelow(dir.path()), ::testing::IsEmpty());
  }
}

TEST(AtomicWriteTest, FailedDirectorySyncIsReportedWithTheNewContentInPlace) {
  TempDir dir;
  auto files = std::make_shared<FaultyFileSystem>();
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, {}, nullptr, files));
  std::string target = dir / "repo/indexes/catalog.json";
  files->fault = [&](std::string_view op, const std::string& p) -> std::optional<int> {
    // Only the directory sync after the rename fails. The new content is then already in place,
    // yet the write still reports an error, because its durability is not assured.
    if (op == "fsync" && p == dir / "repo/indexes") return EIO;
    return std::nullopt;
  };
  auto st = repo->writeFileAtomically(target, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("das verzeichnis konnte nicht dauerhaft gesichert werden: "));
  EXPECT_EQ(ReadAll(target), "new");
  struct stat sb {};
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  // The requested mode 0600 is applied before the rename, so it holds even when the write ends in
  // an error.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A new fan-out directory is only durable once its parent directory has been synced.
TEST(FanOutTest, NewChunkDirectoriesAreSyncedInTheirParents) {
  TempDir dir;
  auto files = std::make_shared<FaultyFileSystem>();
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, {}, nullptr, files));
  auto chunk = MakeRawChunk("fan-out");
  auto stored = repo->WriteTransformedChunk(Context::Background(), chunk.id, chunk.stored);
  ASSERT_TRUE(stored) << stored.error().Message();
  std::string chunks = dir / "repo/chunks";
  std::string level1 = chunks + "/" + chunk.id.substr(0, 2);
  std::string level2 = level1 + "/" + chunk.id.substr(2, 2);
  // Storing one chunk in a new repository creates both fan-out levels. Each new directory must be
  // synced in its parent, and the chunk file in its own directory, so all three directories must
  // be among the synced ones.
  auto synced = files->SyncedDirectories();
  EXPECT_THAT(synced, ::testing::Contains(chunks)) << "entry of the first level";
  EXPECT_THAT(synced, ::testing::Contains(level1)) << "entry of the second level";
  EXPECT_THAT(synced, ::testing::Contains(level2)) << "entry of the chunk file";
  struct stat sb {};
  ASSERT_EQ(::stat(level2.c_str(), &sb), 0);
  // New fan-out directories get mode 0700, the mode ensureDirectory uses for missing parents.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

TEST(CapacityTest, MeasuresTheFileSystem) {
  TempDir dir;
  auto c = diskCapacity(dir.path());
  ASSERT_TRUE(c);
  EXPECT_GT(c->TotalBytes, 0);
  EXPECT_LE(c->AvailableBytes, c->TotalBytes);
  // A missing path fails with the capacity message rather than returning zeros.
  auto missing = diskCapacity(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("die kapazität konnte nicht ermittelt werden: "));
}

// A file that claims a terabyte (sparse, so it costs no disk) in place of each file the
// repository reads whole: each reader refuses it as the damage it is, with its own error, before
// allocating anything near its length.
TEST(LengthTest, FilesLongerThanASoundOneAreRefusedNotAllocated) {
  auto claimTerabyte = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // 1 << 40 bytes is one terabyte. ftruncate extends the file sparsely, so it takes no disk
    // blocks.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
  };
  TempDir dir;
  const std::string root = NewRepositoryDir(dir);
  auto ctx = Context::Background();
  {
    auto repo = MustOpen(root);
    const std::string id(64, 'a');
    claimTerabyte(*repo->chunkPath(id));
    // An empty expected digest skips the digest comparison, so the refusal comes from the file's
    // length alone and reads as a corrupted chunk.
    auto read = repo->ReadStoredChunk(ctx, id, "");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), std::string(ErrChunkCorrupted.Text()) + " (kennung " + id + ")");
    auto digest = repo->StoredDigestOfChunk(ctx, id);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().Is(ErrChunkCorrupted));

    claimTerabyte(repo->dataKeyPath());
    auto sealer = NewSealer();
    // Even on this writable instance the unreadable key file is not replaced by a new key, because
    // the failure is not an absence.
    auto key = repo->LoadOrCreateDataKey(ctx, sealer);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), std::string(ErrDataKeyUnavailable.Text()) + ": die ablage ist unlesbar");
    auto version = repo->DataKeyVersion();
    ASSERT_FALSE(version);
    EXPECT_TRUE(version.error().Is(ErrDataKeyUnavailable));

    claimTerabyte(repo->retentionHoldPath("b1"));
    auto hold = repo->ReadRetentionHold("b1");
    ASSERT_FALSE(hold);
    EXPECT_THAT(hold.error().Message(), StartsWith("der schutzvermerk von b1 ist unlesbar"));

    // A manifest has no such bound, but one that does not decode as it is read is not read whole.
    claimTerabyte(repo->manifestPath("b1"));
    auto manifest = repo->ReadManifest(ctx, "b1");
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().Message(), std::string(ErrManifestCorrupted.Text()) + ": das manifest ist unlesbar");

    // The catalog is rebuilt from the manifests (the damaged one left out), as for any unreadable
    // catalog.
    claimTerabyte(repo->catalogPath());
    // An unreadable catalog is rebuilt from the manifests. The damaged b1 manifest is left out,
    // which leaves the rebuilt catalog with no entries.
    auto catalog = repo->Catalog(ctx);
    ASSERT_TRUE(catalog) << catalog.error().Message();
    EXPECT_TRUE(catalog->RebuiltFromManifests);
    EXPECT_TRUE(catalog->Entries.empty());
    ASSERT_TRUE(repo->Close());
  }

  // The repository was closed above, so the lock file is free to be replaced by the oversized one
  // before the next writable Open.
  claimTerabyte(dir / "repo/repository.lock");
  auto busy = Open(ctx, root, false, {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), ErrRepositoryBusy.Text());

  claimTerabyte(dir / "repo/format/repository.json");
  // The oversized descriptor is refused even on a read-only open, before any lock or directory is
  // involved.
  auto descriptor = Open(ctx, root, true, {});
  ASSERT_FALSE(descriptor);
  EXPECT_EQ(descriptor.error().Message(), std::string(ErrNotARepository.Text()) + ": der descriptor ist unlesbar");
}


// Runs op and returns its error text. An op still blocked in open(2) on a FIFO after a generous
// deadline fails the case; the FIFO is then opened for writing once, which releases it.
std::string ErrorOfBounded(const std::string& path, const std::function<std::optional<Error>()>& op) {
  // The op runs on its own thread so that a call blocked in open(2) on a FIFO cannot hang the
  // whole test binary.
  auto done = std::async(std::launch::async, op);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // After the failure is recorded, the FIFO is opened for writing every 10 ms until the op
    // returns. The future must still finish before it is destroyed, since the future returned by
    // std::async blocks in its destructor.
    ADD_FAILURE() << "blocked on " << path;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) vantrel::testing::ReleaseFifo(path);
  }
  auto err = done.get();
  // A successful op yields the text "no error", which fails the prefix check in the caller.
  return err ? err->Message() : "no error";
}

template <class R>
std::optional<Error> ErrorOf(const R& result) {
  // Turns any Result into its error, or nothing on success, so that Results of different value
  // types fit the one case signature.
  if (result) return std::nullopt;
  return result.error();
}

TEST(IntruderTest, EveryRepositoryFileThatIsNoRegularFileFailsAtOnceWithItsOwnError) {
  auto ctx = Context::Background();
  const std::string chunkID(64, 'c');
  struct Case {
    std::string file;
    std::function<std::string(const std::string& root)> path;
    std::function<std::optional<Error>(const std::string& root)> op;
    std::string prefix;  // the file's own wording
  };
  // The chunk and hold cases open a throwaway read-only instance only to compute the path. Each op
  // opens its own instance again after the special file is in place.
  const std::vector<Case> cases = {
      {"descriptor", [](const std::string& root) { return root + "/format/repository.json"; },
       [&](const std::string& root) { return ErrorOf(Open(ctx, root, true, {})); },
       "der repository-descriptor konnte nicht gelesen werden: open "},
      {"lock", [](const std::string& root) { return root + "/repository.lock"; },
       [&](const std::string& root) { return ErrorOf(Open(ctx, root, false, {})); },
       std::string(ErrRepositoryBusy.Text())},
      {"catalog", [](const std::string& root) { return root + "/indexes/catalog.json"; },
       [&](const std::string& root) { return ErrorOf(MustOpen(root, Opts(true))->Catalog(ctx)); },
       "der katalog konnte nicht gelesen werden: open "},
      {"manifest", [](const std::string& root) { return root + "/manifests/b1.manifest.json"; },
       [&](const std::string& root) { return ErrorOf(MustOpen(root, Opts(true))->ReadManifest(ctx, "b1")); },
       "das manifest konnte nicht gelesen werden: open "},
      {"chunk", [&](const std::string& root) { return *MustOpen(root, Opts(true))->chunkPath(chunkID); },
       [&](const std::string& root) { return ErrorOf(MustOpen(root, Opts(true))->ReadStoredChunk(ctx, chunkID, "")); },
       "der chunk konnte nicht gelesen werden: open "},
      {"chunk digest", [&](const std::string& root) { return *MustOpen(root, Opts(true))->chunkPath(chunkID); },
       [&](const std::string& root) { return ErrorOf(MustOpen(root, Opts(true))->StoredDigestOfChunk(ctx, chunkID)); },
       "der chunk konnte nicht gelesen werden: open "},
      {"hold", [](const std::string& root) { return MustOpen(root, Opts(true))->retentionHoldPath("b1"); },
       [&](const std::string& root) { return ErrorOf(MustOpen(root, Opts(true))->ReadRetentionHold("b1")); },
       "der schutzvermerk konnte nicht gelesen werden: open "},
      {"data key", [](const std::string& root) { return MustOpen(root, Opts(true))->dataKeyPath(); },
       [&](const std::string& root) { return ErrorOf(MustOpen(root, Opts(true))->DataKeyVersion()); },
       std::string(ErrDataKeyUnavailable.Text()) + ": die ablage ist unlesbar"},
  };
  // Every kind of special file from the testing helper is tried in place of every repository file,
  // on a fresh repository each time.
  for (auto kind : vantrel::testing::AllSpecialFiles()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file + " as " + vantrel::testing::SpecialFileName(kind));
      TempDir dir;
      const std::string root = NewRepositoryDir(dir);
      const std::string path = c.path(root);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      ::unlink(path.c_str());
      // PutSpecialFile reports success with an empty string. Otherwise it returns the reason the
      // node could not be made.
      ASSERT_EQ(vantrel::testing::PutSpecialFile(kind, path), "");
      const std::string message = ErrorOfBounded(path, [&] { return c.op(root); });
      // The prefixes end in "open ", so the refusal must come at the open step, before anything is
      // read.
      EXPECT_THAT(message, StartsWith(c.prefix));
      // The lock's wording is the busy repository's; the others name what lies there.
      if (c.file != "lock" && c.file != "data key") EXPECT_THAT(message, HasSubstr("keine reguläre Datei"));
    }
  }
}

}  // namespace
}  // namespace vantrel::repository
