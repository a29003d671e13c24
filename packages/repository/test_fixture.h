// Shared pieces of the repository tests: a temporary directory, a fresh repository, a file layer
// that fails chosen calls, a secret sealer over the real secret store, and a logger whose lines the
// test can read.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/hold.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "testing/log_capture.h"
#include "repository/create.h"
#include "repository/repository.h"
#include "repository/writer.h"

namespace vantrel::repository::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-repo-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return JoinPath({path_, rel}); }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  auto r = ReadFile(path);
  EXPECT_TRUE(r.has_value()) << path;
  return r ? *r : std::string();
}

inline void WriteAll(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto st = WriteFileAtomic(path, data, 0600);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Names of the files below dir whose name starts with ".tmp-".
inline std::vector<std::string> TempFilesBelow(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".tmp-")) found.push_back(it->path().string());
  }
  return found;
}

using vantrel::testing::CapturedLog;

// A file layer that fails or interrupts chosen calls. `fault` sees the operation ("open",
// "write", "chmod", "fsync", "close", "rename", "mkdir", "remove", "syncfs") and the path (for
// write, chmod, fsync, close and syncfs the path the descriptor was opened with) and returns an
// errno to fail with.
class FaultyFileSystem : public FileSystem {
 public:
  std::function<std::optional<int>(std::string_view op, const std::string& path)> fault;
  std::function<void(const std::string& from, const std::string& to)> beforeRename;

  std::vector<std::string> SyncedDirectories() const {
    std::lock_guard lock(mutex_);
    return synced_;
  }

  Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    if (auto e = check("open", path)) return Fail(Error::FromErrno(*e, "open " + path));
    auto fd = FileSystem::Open(path, flags, mode);
    if (fd) {
      std::lock_guard lock(mutex_);
      paths_[*fd] = path;
    }
    return fd;
  }
  Status Write(int fd, std::string_view data) override {
    if (auto e = check("write", pathOf(fd))) return Fail(Error::FromErrno(*e, "write"));
    return FileSystem::Write(fd, data);
  }
  Status Chmod(int fd, mode_t mode) override {
    if (auto e = check("chmod", pathOf(fd))) return Fail(Error::FromErrno(*e, "fchmod"));
    return FileSystem::Chmod(fd, mode);
  }
  Status Fsync(int fd) override {
    std::string path = pathOf(fd);
    if (auto e = check("fsync", path)) return Fail(Error::FromErrno(*e, "fsync"));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      std::lock_guard lock(mutex_);
      synced_.push_back(path);
    }
    return FileSystem::Fsync(fd);
  }
  Status Close(int fd) override {
    std::string path = pathOf(fd);
    {
      std::lock_guard lock(mutex_);
      paths_.erase(fd);
    }
    if (auto e = check("close", path)) {
      (void)FileSystem::Close(fd);
      return Fail(Error::FromErrno(*e, "close"));
    }
    return FileSystem::Close(fd);
  }
  Status Rename(const std::string& from, const std::string& to, bool noReplace) override {
    // A copy: the hook may replace itself.
    if (auto hook = beforeRename) hook(from, to);
    if (auto e = check("rename", to)) return Fail(Error::FromErrno(*e, "rename " + to));
    return FileSystem::Rename(from, to, noReplace);
  }
  Status Mkdir(const std::string& path, mode_t mode) override {
    if (auto e = check("mkdir", path)) return Fail(Error::FromErrno(*e, "mkdir " + path));
    return FileSystem::Mkdir(path, mode);
  }
  Status Remove(const std::string& path) override {
    if (auto e = check("remove", path)) return Fail(Error::FromErrno(*e, "remove " + path));
    return FileSystem::Remove(path);
  }
  Status SyncFileSystem(int fd) override {
    if (auto e = check("syncfs", pathOf(fd))) return Fail(Error::FromErrno(*e, "syncfs"));
    return FileSystem::SyncFileSystem(fd);
  }

 private:
  std::optional<int> check(std::string_view op, const std::string& path) {
    return fault ? fault(op, path) : std::nullopt;
  }
  std::string pathOf(int fd) const {
    std::lock_guard lock(mutex_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }
  mutable std::mutex mutex_;
  std::map<int, std::string> paths_;
  std::vector<std::string> synced_;
};

// A hold the test ends at will, as a reclaim by another instance would.
class TestHold final : public Hold {
 public:
  std::atomic<bool> held{true};
  Status Check() const override {
    if (held) return Ok();
    return Fail(Errorf("{}: die letzte lebendmeldung ist zu alt", ErrHoldLost));
  }
};

// The repository's view of the real secret store.
class StoreSealer : public SecretSealer {
 public:
  explicit StoreSealer(std::shared_ptr<crypto::SecretStore> store) : store_(std::move(store)) {}
  Result<std::string> Decrypt(std::string_view ciphertext, std::string_view keyVersion) const override {
    return store_->Decrypt(ciphertext, keyVersion);
  }
  Result<Sealed> Encrypt(std::string_view plaintext) const override {
    VANTREL_ASSIGN_OR_RETURN(crypto::EncryptedSecret s, store_->Encrypt(plaintext));
    return Sealed{std::move(s.Ciphertext), std::move(s.KeyVersion)};
  }

 private:
  std::shared_ptr<crypto::SecretStore> store_;
};

inline StoreSealer NewSealer(std::string version = "v1", char fill = 'k') {
  auto store = crypto::NewLocalSecretStore({{version, std::string(32, fill)}}, version);
  EXPECT_TRUE(store.has_value());
  return StoreSealer(*store);
}

// A fresh repository in a new directory below dir.
inline std::string NewRepositoryDir(const TempDir& dir, std::string_view name = "repo", bool immutable = false) {
  std::string path = dir / name;
  auto d = CreateRepository(path, CreateOptions{.Name = std::string(name), .Immutable = immutable});
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
  return path;
}

inline OpenOptions Opts(bool readOnly = false, logging::Logger logger = {},
                        std::shared_ptr<const Clock> clock = nullptr, std::shared_ptr<FileSystem> files = nullptr) {
  OpenOptions o;
  o.ReadOnly = readOnly;
  o.Logger = std::move(logger);
  o.TimeSource = std::move(clock);
  o.Files = std::move(files);
  return o;
}

inline std::shared_ptr<LocalRepository> MustOpen(const std::string& path, OpenOptions options = {}) {
  auto repo = Open(Context::Background(), path, std::move(options));
  EXPECT_TRUE(repo.has_value()) << (repo ? "" : repo.error().Message());
  return repo ? *repo : nullptr;
}

// Commits a backup without entries under the identifier, as a writer that finished and let go of
// the lock.
inline void CommitEmptyBackup(const std::string& path, std::string_view backupID) {
  auto repo = MustOpen(path);
  ASSERT_NE(repo, nullptr);
  auto writer = repo->BeginBackup(Context::Background(), backupID);
  ASSERT_TRUE(writer.has_value()) << writer.error().Message();
  Manifest m;
  m.Entries = std::vector<ManifestEntry>{};
  m.CreatedByVersion = "test";
  ASSERT_TRUE((*writer)->Commit(Context::Background(), &m).has_value());
  ASSERT_TRUE(repo->ReleaseLock().has_value());
}

// A chunk of plaintext stored without transform beyond raw framing: id and stored bytes.
struct RawChunk {
  std::string id;
  std::string stored;
};
inline RawChunk MakeRawChunk(std::string_view plaintext) {
  std::string stored(1, '\0');
  stored.append(plaintext);
  return RawChunk{computeChunkIdentifier(plaintext), stored};
}

}  // namespace vantrel::repository::testing
