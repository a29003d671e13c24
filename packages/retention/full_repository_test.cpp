// A repository on a small file system that a backup fills: the space goes back, through the failed
// run itself or, where it could not (a process that died at the full disk), through a retention
// application that deletes nothing, and the next backup and the restores of earlier ones work.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "backupengine/engine.h"
#include "backupengine/test_support.h"
#include "repository/maintenance_test_support.h"
#include "repository/scan.h"
#include "retention/enforcer.h"

namespace vantrel::retention {
namespace {

using backupengine::BackupSource;
using backupengine::enginetest::PseudoRandom;
using backupengine::enginetest::StringReader;
using backupengine::enginetest::StringSink;
using repository::testing::TempDir;

constexpr int64_t kMiB = 1 << 20;

// A tmpfs of the given size, mounted for the test's life (needs root, as CI runs).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(int64_t bytes) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string operator/(std::string_view rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// The file layer of a process that dies at the first write the full disk refuses: what its backup
// stored stays behind, with its journal and lock.
class DiesWhenFull final : public repository::FileSystem {
 public:
  Status Write(int fd, std::string_view data) override {
    auto st = FileSystem::Write(fd, data);
    if (!st && st.error().Errno() == ENOSPC) ::_exit(0);
    return st;
  }
};

bool CarriesErrno(const Error& err, int errnum) {
  if (err.Errno() == errnum) return true;
  for (const Error& cause : err.Causes()) {
    if (CarriesErrno(cause, errnum)) return true;
  }
  return false;
}

int64_t FreeBytes(const std::string& path) {
  auto capacity = repository::diskCapacity(path);
  EXPECT_TRUE(capacity) << capacity.error().Message();
  return capacity ? capacity->AvailableBytes : 0;
}

struct File {
  std::string path;
  std::string data;
};

Result<backupengine::BackupResult> BackUp(std::shared_ptr<repository::LocalRepository> repo, std::string id,
                                          const std::vector<File>& files) {
  std::vector<BackupSource> sources;
  for (const File& f : files) {
    BackupSource s;
    s.Path = f.path;
    s.EntryType = "file";
    s.SizeBytes = static_cast<int64_t>(f.data.size());
    s.Mode = "0644";
    s.Reader = std::make_shared<StringReader>(f.data, 64 << 10);
    sources.push_back(std::move(s));
  }
  backupengine::BackupRequest request;
  request.BackupID = std::move(id);
  request.Source = repository::SourceInformation{"filesystem", "/daten", "Daten", "host", "linux", {}};
  request.CompressionLevel = "fast";
  request.Chunking = backupengine::ChunkerOptions{.MinimumSize = 64 << 10, .MaximumSize = 512 << 10,
                                                  .BoundaryMask = 0x1ffff};
  request.CreatedByVersion = "test";
  return backupengine::NewEngine(std::move(repo), nullptr, {}).Backup(Context::Background(), std::move(sources), request);
}

std::string Restored(const std::string& repoPath, const std::string& id, const std::string& path) {
  auto repo = repository::Open(Context::Background(), repoPath, true, {});
  EXPECT_TRUE(repo) << repo.error().Message();
  if (!repo) return {};
  StringSink sink;
  auto r = backupengine::NewEngine(*repo, nullptr, {}).Restore(Context::Background(), id, path, nullptr, sink);
  EXPECT_TRUE(r) << r.error().Message();
  return sink.data;
}

TEST(FullRepositoryTest, TheSpaceOfAFailedBackupComesBackAndTheNextBackupSucceeds) {
  SmallFileSystem fs(24 * kMiB);
  VANTREL_REQUIRE_ENVIRONMENT(fs.mounted(), "tmpfs mount: " + fs.error());
  const std::string path = fs / "repo";
  ASSERT_TRUE(repository::CreateRepository(path, repository::CreateOptions{.Name = "klein"}));
  const File earlier{"alt.bin", PseudoRandom(4 * kMiB, 1)};
  const File large{"gross.bin", PseudoRandom(30 * kMiB, 2)};

  auto repo = repository::testing::MustOpen(path);
  ASSERT_TRUE(BackUp(repo, "b1", {earlier}));
  const int64_t freeAfterFirst = FreeBytes(path);

  // The run that fills the disk fails and gives back what it stored.
  auto full = BackUp(repo, "voll", {large});
  ASSERT_FALSE(full);
  EXPECT_TRUE(CarriesErrno(full.error(), ENOSPC)) << full.error().Message();
  EXPECT_GE(FreeBytes(path), freeAfterFirst - kMiB);
  EXPECT_TRUE(std::filesystem::is_empty(path + "/journals"));
  EXPECT_TRUE(std::filesystem::is_empty(path + "/staging"));
  ASSERT_TRUE(repo->Close());

  // A run whose process dies at the full disk cannot: its chunks, journal and lock stay.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dying = repository::Open(Context::Background(), path,
                                  repository::OpenOptions{.ReadOnly = false, .Logger = {}, .TimeSource = {},
                                                          .Files = std::make_shared<DiesWhenFull>()});
    if (!dying) ::_exit(2);
    (void)BackUp(*dying, "voll", {large});
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child must die at the full disk";
  EXPECT_LT(FreeBytes(path), kMiB);

  // The operator removes the dead run's lock; a retention application that deletes nothing frees
  // the space and says how much.
  ASSERT_EQ(::unlink((path + "/repository.lock").c_str()), 0);
  repo = repository::testing::MustOpen(path);
  EXPECT_TRUE(std::filesystem::is_empty(path + "/journals"));
  EXPECT_TRUE(std::filesystem::is_empty(path + "/staging"));
  auto enforcer = NewEnforcer(repo, {});
  ASSERT_TRUE(enforcer);
  Execution applied = enforcer->Execute(Context::Background(), Policy{.Name = "alle", .KeepLast = 10});
  ASSERT_FALSE(applied.Err) << applied.Err->Message();
  ASSERT_TRUE(applied.Result);
  EXPECT_TRUE(applied.Result->DeletedBackupIDs.empty());
  EXPECT_GT(applied.Result->ChunksRemoved, 0);
  EXPECT_GT(applied.Result->BytesFreed, 15 * kMiB);
  EXPECT_TRUE(applied.Result->Summary().starts_with("0 Backups geloescht, ")) << applied.Result->Summary();
  EXPECT_GE(FreeBytes(path), freeAfterFirst - kMiB);

  // The next backup stores again what was given back of the same data.
  const File part{"teil.bin", large.data.substr(0, 8 * kMiB)};
  auto next = BackUp(repo, "b2", {earlier, part});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_GT(next->Progress.ChunksWritten, 0);
  ASSERT_TRUE(repo->Close());

  EXPECT_TRUE(Restored(path, "b1", "alt.bin") == earlier.data);
  EXPECT_TRUE(Restored(path, "b2", "alt.bin") == earlier.data);
  EXPECT_TRUE(Restored(path, "b2", "teil.bin") == part.data);
  auto reader = repository::testing::MustOpen(path, repository::testing::Opts(true));
  auto scan = reader->Scan(Context::Background(), true, nullptr);
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_TRUE(scan->IsHealthy()) << scan->Summary();
}

}  // namespace
}  // namespace vantrel::retention
