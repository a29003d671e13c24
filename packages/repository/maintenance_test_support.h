// Pieces shared by the hold, attribute and maintenance tests: committing a small backup through a
// real write session, directories on file systems with and without the immutable attribute, and
// reading the attribute the way an operator does (lsattr).
#pragma once

#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repository/repository.h"
#include "repository/test_fixture.h"

namespace vantrel::repository::testing {

// Under CI=true a missing component fails the run instead of skipping.
inline bool RunningInCI() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}
#define VANTREL_REQUIRE_ENVIRONMENT(ok, why)            \
  do {                                                  \
    if (!(ok)) {                                        \
      if (::vantrel::repository::testing::RunningInCI()) \
        FAIL() << (why);                                \
      else                                              \
        GTEST_SKIP() << (why);                          \
    }                                                   \
  } while (0)

// Commits a backup with one file entry holding the given chunks (raw framing) and returns the
// manifest as written.
inline Manifest CommitBackup(LocalRepository& repo, std::string_view id, const std::vector<std::string>& plaintexts,
                             std::optional<Time> immutableUntil = std::nullopt) {
  auto ctx = Context::Background();
  auto writer = repo.BeginBackup(ctx, id);
  EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().Message());
  if (!writer) return {};
  ManifestEntry entry{.Path = "data.bin", .EntryType = "file", .SizeBytes = 0, .ModifiedAt = {}, .Mode = "0644",
                      .LinkTarget = {}, .Chunks = {}, .ContentHash = {}};
  for (const std::string& plaintext : plaintexts) {
    RawChunk chunk = MakeRawChunk(plaintext);
    auto stored = (*writer)->WriteTransformedChunk(ctx, chunk.id, chunk.stored, static_cast<int64_t>(plaintext.size()));
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().Message());
    if (!stored) return {};
    entry.Chunks.push_back(ChunkReference{.ID = chunk.id,
                                          .Offset = entry.SizeBytes,
                                          .Length = static_cast<int64_t>(plaintext.size()),
                                          .StoredLength = static_cast<int64_t>(chunk.stored.size()),
                                          .StoredDigest = stored->StoredDigest});
    entry.SizeBytes += static_cast<int64_t>(plaintext.size());
  }
  Manifest manifest;
  manifest.Source = SourceInformation{.SourceType = "filesystem", .SourceID = "src", .SourceName = "Quelle",
                                      .Hostname = {}, .OperatingSystem = {}, .Attributes = {}};
  manifest.Entries = std::vector<ManifestEntry>{entry};
  manifest.ImmutableUntil = immutableUntil;
  auto committed = (*writer)->Commit(ctx, &manifest);
  EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().Message());
  return manifest;
}

// Clears the immutable attribute of everything below dir, so the directory can be removed.
inline void ClearImmutableBelow(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) (void)setImmutableFlag(it->path().string(), false);
  }
}

// The flag letters of lsattr for one file ("----i---------e-------"), empty when lsattr fails.
inline std::string LsattrFlags(const std::string& path) {
  std::string command = "lsattr -d '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buf[4096] = {};
  std::string out;
  while (size_t n = ::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) return {};
  return out.substr(0, out.find(' '));
}
inline bool HasImmutableAttribute(const std::string& path) {
  return LsattrFlags(path).find('i') != std::string::npos;
}

// A temporary directory on a file system where the superuser can set the immutable attribute: the
// temporary directory itself when it is on ext4, XFS or Btrfs, otherwise a loop-mounted ext4 image.
class AttributeCapableDir {
 public:
  AttributeCapableDir() {
    struct statfs fs {};
    if (::statfs(dir_.path().c_str(), &fs) == 0 &&
        (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC || fs.f_type == BTRFS_SUPER_MAGIC)) {
      path_ = dir_.path();
      return;
    }
    std::string image = dir_ / "ext4.img";
    std::string mountPoint = dir_ / "mnt";
    std::string command = "truncate -s 64M '" + image + "' && mkfs.ext4 -q '" + image + "' && mkdir -p '" +
                          mountPoint + "' && mount -o loop '" + image + "' '" + mountPoint + "'";
    if (std::system(command.c_str()) == 0) {
      mounted_ = mountPoint;
      path_ = mountPoint;
    }
  }
  ~AttributeCapableDir() {
    if (!path_.empty()) ClearImmutableBelow(path_);
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  // Empty when no such directory could be had.
  const std::string& path() const { return path_; }
  // The attribute can really be set here (root with CAP_LINUX_IMMUTABLE).
  bool AttributeWorks() const {
    if (path_.empty()) return false;
    std::string probe = JoinPath({path_, ".attribute-check"});
    WriteAll(probe, "x");
    bool ok = setImmutableFlag(probe, true).has_value();
    (void)setImmutableFlag(probe, false);
    ::unlink(probe.c_str());
    return ok;
  }

 private:
  TempDir dir_;
  std::string path_;
  std::string mounted_;
};

// A ramfs mount: a file system without the attribute calls, like NFS, CIFS or FUSE.
class NoAttributeDir {
 public:
  NoAttributeDir() {
    if (::mount("none", dir_.path().c_str(), "ramfs", 0, "mode=0755") == 0) mounted_ = true;
  }
  ~NoAttributeDir() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace vantrel::repository::testing
